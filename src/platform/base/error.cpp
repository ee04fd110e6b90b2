/*
 * Builds the platform's errors from errno values and prefixes the messages of existing errors.
 * ErrnoText lowers the first letter of strerror's text, and KindFromErrno maps a few errnos to
 * kinds. The FromErrno overloads combine the operation, an optional path and that text. Wrap
 * prefixes a message and carries over the kind, errno and peer status.
 */
#include "platform/base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace platform {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // glibc capitalises; the wording elsewhere in the system is lower case.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    // "No such file or directory" becomes "no such file or directory", while text whose first two
    // letters are both capitals keeps its case.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

ErrorKind KindFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case ETIMEDOUT:
      return ErrorKind::kDeadlineExceeded;
    case EFBIG:
      return ErrorKind::kTooLarge;
    case EINVAL:
      return ErrorKind::kInvalid;
    // Every errno not listed above maps to kOther.
    default:
      return ErrorKind::kOther;
  }
}

Error Error::FromErrno(int err, std::string_view op, std::string_view path) {
  std::string msg;
  // The extra 40 bytes only save reallocations for the separators and the errno text; longer text
  // still fits.
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(msg), KindFromErrno(err), err);
}

Error Error::FromErrno(int err, std::string_view op) {
  return Error(std::string(op) + ": " + ErrnoText(err), KindFromErrno(err), err);
}

Error Error::Wrap(std::string_view prefix) const {
  std::string msg;
  msg.reserve(prefix.size() + 2 + message_.size());
  msg.append(prefix).append(": ").append(message_);
  Error wrapped(std::move(msg), kind_, sys_errno_);
  // The constructor does not take the peer status, so it is copied separately to survive the wrap.
  wrapped.peer_status_ = peer_status_;
  return wrapped;
}

}  // namespace platform

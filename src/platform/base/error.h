// Errors are values: a message plus the kind of the innermost failure, kept
// through every wrap so callers can test "not found" behind any prefix.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

enum class ErrorKind {
  kOther,
  kNotFound,          // missing file, folder or record
  kAlreadyExists,     // exclusive creation lost the race
  kPermission,        // access refused by the OS or a peer
  kInvalid,           // malformed input
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded" and other time-outs
  kTooLarge,          // a size limit was crossed
  kUnexpectedEOF,     // input ended early
  kClosed,            // use of something already closed
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther,
                 int sys_errno = 0)
      : message_(std::move(message)), kind_(kind), sys_errno_(sys_errno) {}

  // The platform's error for a failed system call on a path, worded like
  // "open /x/y: no such file or directory"; the kind follows errno.
  static Error FromErrno(int err, std::string_view op, std::string_view path);
  // Same without a path: "read: input/output error".
  static Error FromErrno(int err, std::string_view op);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int sys_errno() const { return sys_errno_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  // The status code of the peer's answer that this error reports (an HTTP
  // status), 0 when there is none; kept through wraps like the kind.
  int peer_status() const { return peer_status_; }
  Error WithPeerStatus(int status) const {
    Error e = *this;
    e.peer_status_ = status;
    return e;
  }

  // "prefix: message"; the kind and errno stay.
  Error Wrap(std::string_view prefix) const;

 private:
  std::string message_;
  ErrorKind kind_;
  int sys_errno_;
  int peer_status_ = 0;
};

// A value or an Error. Discarding one is a compiler warning: a failure must
// be handled, returned or dropped visibly with (void). Everything
// std::expected offers works on it, and a std::expected<T, Error> converts
// to it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(Base other) : Base(std::move(other)) {}  // NOLINT: implicit by design
};

// Success or an Error; discarding one is a compiler warning too.
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message,
                                   ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}
inline std::unexpected<Error> Wrap(const Error& error, std::string_view prefix) {
  return std::unexpected(error.Wrap(prefix));
}

// Lower-case errno text in the platform's wording ("no such file or directory").
std::string ErrnoText(int err);
ErrorKind KindFromErrno(int err);

}  // namespace platform

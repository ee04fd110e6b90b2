// Folder handles on Windows. Windows has no "beneath" flag, so a path is
// opened one component at a time, each relative to the handle of the
// folder before it (NtCreateFile with a root directory: no drive, device
// name or current-folder rule of the Win32 layer applies to such a name),
// and without following any reparse point. Every symbolic link and
// junction met on the way is read and its target followed by hand: a
// relative target from the folder that holds the link, an absolute one only
// when it begins with one of the root folder's own absolute names; `..`
// above the root, a target outside it, another volume or a device are
// escapes. Rooted and drive-relative paths, and names with a colon
// (drives and alternate data streams), are refused before anything opens.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/dir_handle.h"
#include "platform/os/path.h"
#include "platform/os/win32.h"

namespace platform::os {
namespace {

using win32::Handle;
using win32::Narrow;
using win32::Widen;

constexpr int kMaxLinkHops = 40;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error openError(int err, const char* op, const std::string& relative) {
  if (err == EXDEV) {
    return Error(std::string(op) + " " + relative + ": path escapes from parent",
                 ErrorKind::kPermission, err);
  }
  if (err == ELOOP) {
    return Error(std::string(op) + " " + relative + ": too many levels of symbolic links",
                 ErrorKind::kOther, err);
  }
  return Error::FromErrno(err, op, relative);
}

Error codeError(DWORD code, const char* op, const std::string& relative) {
  if (int err = win32::ErrnoFromCode(code); err != 0) return openError(err, op, relative);
  return win32::CodeError(code, op, relative);
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

// The elements of path split at either separator; a trailing separator
// leaves a final empty element, which demands a folder.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = at;
    while (end < path.size() && !IsSep(path[end])) ++end;
    parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// Opens name (one component) relative to the folder handle parent, never
// following a reparse point.
Result<Handle> openChild(HANDLE parent, const std::string& name, ACCESS_MASK access) {
  std::wstring wname = Widen(name);
  UNICODE_STRING uname;
  uname.Buffer = wname.data();
  uname.Length = static_cast<USHORT>(wname.size() * sizeof(wchar_t));
  uname.MaximumLength = uname.Length;
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, &uname, OBJ_CASE_INSENSITIVE, parent, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS st = ::NtCreateFile(&h, access | SYNCHRONIZE, &attrs, &io, nullptr, 0, kShareAll,
                               FILE_OPEN,
                               FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                                   FILE_OPEN_FOR_BACKUP_INTENT,
                               nullptr, 0);
  if (st < 0) {
    Error e = win32::CodeError(::RtlNtStatusToDosError(st), "open");
    return std::unexpected(std::move(e));
  }
  return Handle(h);
}

struct Entry {
  DWORD attributes = 0;
  DWORD tag = 0;
  bool dir() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool reparse() const { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
};

bool entryOf(HANDLE h, Entry& e) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return false;
  e.attributes = info.FileAttributes;
  e.tag = info.ReparseTag;
  return true;
}

// The reparse data of a link or junction, laid out as the system defines it.
struct ReparseData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
};

struct LinkTarget {
  std::string path;
  bool relative = false;
};

// The target of the link or junction behind h, in Win32 form ("C:\x",
// "\\server\share\x", or relative).
Result<LinkTarget> readLink(HANDLE h) {
  std::vector<char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  if (!::DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                         static_cast<DWORD>(buf.size()), &n, nullptr)) {
    return std::unexpected(win32::LastError("readlink"));
  }
  ReparseData head;
  std::memcpy(&head, buf.data(), sizeof head);
  size_t names = sizeof head;  // a junction's names follow here
  LinkTarget target;
  if (head.tag == IO_REPARSE_TAG_SYMLINK) {
    ULONG flags;
    std::memcpy(&flags, buf.data() + sizeof head, sizeof flags);
    target.relative = (flags & SYMLINK_FLAG_RELATIVE) != 0;
    names += sizeof flags;
  } else if (head.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return std::unexpected(Error("readlink: not a link"));
  }
  if (names + head.substitute_offset + head.substitute_length > n) {
    return std::unexpected(Error("readlink: malformed reparse data"));
  }
  std::wstring sub(head.substitute_length / sizeof(wchar_t), L'\0');
  std::memcpy(sub.data(), buf.data() + names + head.substitute_offset, head.substitute_length);
  std::string path = Narrow(sub);
  // NT forms of absolute targets: \??\C:\x, \??\UNC\server\share\x.
  if (path.starts_with("\\??\\UNC\\")) {
    path = "\\\\" + path.substr(8);
  } else if (path.starts_with("\\??\\")) {
    path = path.substr(4);
  }
  target.path = std::move(path);
  return target;
}

// Case-insensitive comparison of two components, as NTFS names compare.
bool sameName(const std::string& a, const std::string& b) {
  std::wstring wa = Widen(a), wb = Widen(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

// The folder's absolute names: as opened, cleaned, and as the system names
// the open folder (without its \\?\ prefix) when that differs.
std::vector<std::string> anchorsOf(HANDLE h, const std::string& path) {
  std::vector<std::string> anchors;
  if (IsAbsPath(path)) {
    anchors.push_back(CleanPath(path));
  } else {
    wchar_t cwd[MAX_PATH * 4];
    DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(std::size(cwd)), cwd);
    if (n > 0 && n < std::size(cwd)) anchors.push_back(JoinPath(Narrow(cwd), path));
  }
  wchar_t final_name[MAX_PATH * 4];
  DWORD n = ::GetFinalPathNameByHandleW(h, final_name, static_cast<DWORD>(std::size(final_name)),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n > 0 && n < std::size(final_name)) {
    std::string name = Narrow(std::wstring_view(final_name, n));
    if (name.starts_with("\\\\?\\UNC\\")) {
      name = "\\\\" + name.substr(8);
    } else if (name.starts_with("\\\\?\\")) {
      name = name.substr(4);
    }
    name = CleanPath(name);
    if (anchors.empty() || anchors.front() != name) anchors.push_back(std::move(name));
  }
  return anchors;
}

// Whether relative can only mean a place outside the folder whatever the
// folder holds: absolute, rooted, on a drive, or naming a stream or device
// through a colon.
bool leavesByItsForm(const std::string& relative) {
  if (relative.empty()) return false;
  if (IsSep(relative[0]) || IsAbsPath(relative)) return true;
  return relative.find(':') != std::string::npos;
}

}  // namespace

Result<DirHandle> DirHandle::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Fail(Error::FromErrno(EINVAL, "open", path));
  Handle h(::CreateFileW(Widen(path).c_str(),
                         FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return Fail(win32::LastError("open", path));
  Entry e;
  if (!entryOf(h.get(), e)) return Fail(win32::LastError("open", path));
  if (!e.dir()) return Fail(Error::FromErrno(ENOTDIR, "open", path));
  std::vector<std::string> anchors = anchorsOf(h.get(), path);
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY);
  if (fd < 0) return Fail(Error::FromErrno(EMFILE, "open", path));
  h.release();
  return DirHandle(fd, path, std::move(anchors));
}

DirHandle::DirHandle(DirHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      anchors_(std::move(other.anchors_)) {}

DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    anchors_ = std::move(other.anchors_);
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::_close(fd_);
}

// Walks relative beneath the folder and opens what it names with access
// (flags); the result is a C runtime descriptor on the handle.
Result<int> DirHandle::openAt(const std::string& relative, uint64_t flags, const char* op) const {
  if (relative.find('\0') != std::string::npos) return Fail(openError(EINVAL, op, relative));
  if (leavesByItsForm(relative)) return Fail(openError(EXDEV, op, relative));
  const auto access = static_cast<ACCESS_MASK>(flags);
  HANDLE root = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  std::deque<std::string> todo;
  for (auto& part : splitPath(relative)) todo.push_back(std::move(part));
  // The folders opened so far beneath the root, none of them a link.
  std::vector<Handle> folders;
  Handle last;  // the entry the path names, once reached
  bool want_folder = false;
  int hops = 0;
  auto parent = [&] { return folders.empty() ? root : folders.back().get(); };
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    want_folder = false;
    last.reset();
    if (part.empty() || part == ".") {
      want_folder = todo.empty();
      continue;
    }
    if (part == "..") {
      if (folders.empty()) return Fail(openError(EXDEV, op, relative));
      folders.pop_back();
      want_folder = todo.empty();
      continue;
    }
    if (part.find(':') != std::string::npos) return Fail(openError(EXDEV, op, relative));
    bool final = todo.empty();
    // Attributes first: the entry may be a link, whose target decides.
    auto probe = openChild(parent(), part,
                           FILE_READ_ATTRIBUTES | (final ? access : FILE_TRAVERSE));
    if (!probe) {
      int err = probe.error().sys_errno();
      if (err == 0) return Fail(probe.error().Wrap(std::string(op) + " " + relative));
      return Fail(openError(err, op, relative));
    }
    Entry e;
    if (!entryOf(probe->get(), e)) return Fail(codeError(::GetLastError(), op, relative));
    if (e.reparse() && IsReparseTagNameSurrogate(e.tag)) {
      if (e.tag != IO_REPARSE_TAG_SYMLINK && e.tag != IO_REPARSE_TAG_MOUNT_POINT) {
        return Fail(openError(EXDEV, op, relative));  // some other kind of redirection
      }
      if (++hops > kMaxLinkHops) return Fail(openError(ELOOP, op, relative));
      auto target = readLink(probe->get());
      if (!target) return Fail(target.error().Wrap(std::string(op) + " " + relative));
      if (target->path.empty()) return Fail(openError(ENOENT, op, relative));
      std::vector<std::string> rest;
      if (target->relative && !leavesByItsForm(target->path)) {
        rest = splitPath(target->path);
      } else if (IsAbsPath(target->path)) {
        if (!stripAnchor(target->path, rest)) return Fail(openError(EXDEV, op, relative));
        folders.clear();
      } else {
        return Fail(openError(EXDEV, op, relative));  // rooted or drive-relative target
      }
      todo.insert(todo.begin(), rest.begin(), rest.end());
      if (todo.empty()) want_folder = true;  // the link named the root itself
      continue;
    }
    if (!final) {
      if (!e.dir()) return Fail(openError(ENOTDIR, op, relative));
      folders.push_back(std::move(*probe));
      continue;
    }
    last = std::move(*probe);
  }
  if (!last.valid()) {
    // The path ends on a folder already walked (".", "a/..", or a link to
    // one), the root itself included: a second handle on it, which the
    // caller finds to be a folder.
    HANDLE dup = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), parent(), ::GetCurrentProcess(), &dup, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return Fail(codeError(::GetLastError(), op, relative));
    }
    last.reset(dup);
  } else if (want_folder) {
    Entry e;
    if (!entryOf(last.get(), e)) return Fail(codeError(::GetLastError(), op, relative));
    if (!e.dir()) return Fail(openError(ENOTDIR, op, relative));
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(last.get()), _O_RDONLY);
  if (fd < 0) return Fail(openError(EMFILE, op, relative));
  last.release();
  return fd;
}

// Whether the absolute link target begins with one of the folder's absolute
// names (compared as NTFS compares names); rest gets the elements after it.
bool DirHandle::stripAnchor(const std::string& target, std::vector<std::string>& rest) const {
  std::vector<std::string> parts;
  for (auto& p : splitPath(CleanPath(target))) {
    if (!p.empty()) parts.push_back(std::move(p));
  }
  for (const std::string& anchor : anchors_) {
    std::vector<std::string> prefix;
    for (auto& p : splitPath(anchor)) {
      if (!p.empty()) prefix.push_back(std::move(p));
    }
    if (prefix.size() > parts.size()) continue;
    size_t i = 0;
    while (i < prefix.size() && sameName(parts[i], prefix[i])) ++i;
    if (i == prefix.size()) {
      rest.assign(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
      return true;
    }
  }
  return false;
}

Result<FileInfo> DirHandle::StatBeneath(const std::string& relative) const {
  auto fd = openAt(relative, FILE_READ_ATTRIBUTES, "stat");
  if (!fd) return Fail(fd.error());
  File file(*fd, relative);
  return file.Stat();
}

// Reading a pipe or device through a path is impossible here: NtCreateFile
// beneath a folder handle reaches only the folder's own entries.
Result<File> DirHandle::OpenBeneath(const std::string& relative) const {
  auto fd = openAt(relative, FILE_READ_DATA | FILE_READ_ATTRIBUTES, "open");
  if (!fd) return Fail(fd.error());
  return File(*fd, relative);
}

}  // namespace platform::os

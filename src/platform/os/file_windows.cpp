// File-system services on Windows. Files are opened with CreateFileW and
// every sharing mode, so that another process may read, replace or delete a
// file this one holds open, as on POSIX; the handle sits behind a C runtime
// descriptor so that File keeps one form on both systems. Modes map to the
// read-only attribute only: a mode without the owner's write bit makes a
// read-only file, and Stat reports 0666 or 0444 (0777 for folders).
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/base/crypto.h"
#include "platform/base/strings.h"
#include "platform/os/file.h"
#include "platform/os/path.h"
#include "platform/os/win32.h"

namespace platform::os {
namespace {

using win32::Handle;
using win32::Widen;

// Every open shares read, write and delete, so another process can read, replace or delete a file
// held open here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The HANDLE behind a C runtime descriptor; File keeps only the descriptor.
HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

constexpr size_t kTempRandomBytes = 8;

std::pair<std::string_view, std::string_view> SplitTempPattern(std::string_view pattern) {
  // The last star splits, so "a*b*c" gives prefix "a*b" and suffix "c".
  auto star = pattern.rfind('*');
  if (star == std::string_view::npos) return {pattern, {}};
  return {pattern.substr(0, star), pattern.substr(star + 1)};
}

// Whether the attributes name a link or junction rather than a plain entry.
bool IsLinkTag(DWORD attributes, DWORD tag) {
  // Only symbolic links and junctions count as links; any other reparse point is treated as a
  // plain entry.
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT);
}

Result<FileInfo> InfoFromHandle(HANDLE h, const std::string& path, const char* op) {
  BY_HANDLE_FILE_INFORMATION bhfi;
  if (!::GetFileInformationByHandle(h, &bhfi)) return Fail(win32::LastError(op, path));
  DWORD tag = 0;
  // The tag is fetched only for reparse points. If that query fails, it stays 0 and the entry
  // counts as plain.
  if (bhfi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
      tag = info.ReparseTag;
    }
  }
  FileInfo fi;
  bool link = IsLinkTag(bhfi.dwFileAttributes, tag);
  bool dir = (bhfi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  DWORD type = ::GetFileType(h);
  fi.is_dir = dir && !link;
  // A regular file is a disk file that is neither folder nor link; a pipe or a character device is
  // neither regular nor folder.
  fi.is_regular = !dir && !link && type == FILE_TYPE_DISK;
  // The size comes in two 32-bit halves, e.g. high 1 and low 16 give 4294967312.
  fi.size = (int64_t{bhfi.nFileSizeHigh} << 32) | bhfi.nFileSizeLow;
  fi.mtime_ns = win32::UnixNanos(bhfi.ftLastWriteTime);
  // The folder test comes first, so a folder with the read-only attribute still reports 0777.
  fi.mode = dir ? 0777 : (bhfi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  return fi;
}

// Opens path for metadata only; folders too.
Result<Handle> OpenMeta(const std::string& path, DWORD access, bool follow, const char* op) {
  if (HasNul(path)) return Fail(Error::FromErrno(EINVAL, op, path));
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all. Without follow,
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  Handle h(::CreateFileW(Widen(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags,
                         nullptr));
  if (!h.valid()) return Fail(win32::LastError(op, path));
  return h;
}

// The CreateFileW access and creation disposition for one kind of open; append makes the C runtime
// descriptor append.
struct OpenSpec {
  DWORD access;
  DWORD disposition;
  bool append = false;
};

Result<File> OpenWith(const std::string& path, OpenSpec spec, uint32_t mode) {
  if (HasNul(path)) return Fail(Error::FromErrno(EINVAL, "open", path));
  // Only the owner write bit 0200 counts, e.g. 0600 gives a normal file and 0400 a read-only one.
  DWORD attributes = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  Handle h(::CreateFileW(Widen(path).c_str(), spec.access, kShareAll, nullptr, spec.disposition,
                         attributes, nullptr));
  if (!h.valid()) {
    // The code is saved because GetFileAttributesW below overwrites it.
    DWORD code = ::GetLastError();
    // Opening a folder as a file: POSIX says "is a directory".
    if (code == ERROR_ACCESS_DENIED) {
      DWORD a = ::GetFileAttributesW(Widen(path).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
        return Fail(Error::FromErrno(EISDIR, "open", path));
      }
    }
    return Fail(win32::CodeError(code, "open", path));
  }
  // Binary mode keeps the runtime from translating line ends; the descriptor is read-only when no
  // write access was asked.
  int flags = _O_BINARY | (spec.append ? _O_APPEND : 0) |
              ((spec.access & GENERIC_WRITE) ? 0 : _O_RDONLY);
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), flags);
  // _open_osfhandle fails when the runtime's descriptor table is full, reported as EMFILE; h still
  // owns the handle then and closes it.
  if (fd < 0) return Fail(Error::FromErrno(EMFILE, "open", path));
  // From here the descriptor owns the handle, and releasing it keeps the Handle from closing it a
  // second time.
  h.release();
  return File(fd, path);
}

}  // namespace

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<File> File::OpenRead(const std::string& path) {
  // OPEN_EXISTING never creates, so 0600 here only keeps the attribute normal.
  return OpenWith(path, {GENERIC_READ, OPEN_EXISTING}, 0600);
}

Result<File> File::OpenReadWrite(const std::string& path) {
  return OpenWith(path, {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING}, 0600);
}

Result<File> File::Create(const std::string& path, uint32_t mode) {
  return OpenWith(path, {GENERIC_WRITE, CREATE_ALWAYS}, mode);
}

Result<File> File::CreateExclusive(const std::string& path, uint32_t mode) {
  // CREATE_NEW fails when the name exists, which is what CreateTemp retries on.
  return OpenWith(path, {GENERIC_READ | GENERIC_WRITE, CREATE_NEW}, mode);
}

Result<File> File::OpenAppend(const std::string& path, uint32_t mode) {
  // FILE_APPEND_DATA without plain write-data access makes every write land at the end of file.
  // SYNCHRONIZE lets the handle do synchronous I/O, which the generic rights would otherwise
  // include. The attribute rights let Stat and Chmod work through this handle.
  return OpenWith(path, {FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         OPEN_ALWAYS, true},
                  mode);
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view pattern) {
  auto [prefix, suffix] = SplitTempPattern(pattern);
  for (int attempt = 0;; ++attempt) {
    // Each attempt draws a fresh name. Only a name clash retries, and after 102 attempts the last
    // error is returned.
    std::string name = std::string(prefix) + RandomHex(kTempRandomBytes) + std::string(suffix);
    // An empty dir means the current folder.
    std::string path = JoinPath(dir.empty() ? "." : dir, name);
    auto file = CreateExclusive(path, 0600);
    if (file || !file.error().Is(ErrorKind::kAlreadyExists) || attempt > 100) return file;
  }
}

Result<size_t> File::Read(std::span<char> buf) {
  DWORD n = 0;
  // ReadFile takes a DWORD count, so one call reads at most 1 GiB and may return less than the
  // span holds.
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(OsHandle(fd_), buf.data(), want, &n, nullptr)) {
    // A pipe whose writer has closed reads as end of file, as on POSIX.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};  // the writer closed
    return Fail(win32::LastError("read", path_));
  }
  return size_t{n};
}

// The offset goes in the OVERLAPPED record, so threads reading at once do
// not race on a shared position. A synchronous handle still moves its
// position to the end of what was read.
Result<size_t> File::ReadAt(std::span<char> buf, int64_t offset) {
  OVERLAPPED ov{};
  // The 64-bit offset is split into its low and high 32 bits.
  ov.Offset = static_cast<DWORD>(offset);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (!::ReadFile(OsHandle(fd_), buf.data(), want, &n, &ov)) {
    // A synchronous read at or past the end fails with ERROR_HANDLE_EOF, which becomes 0 bytes,
    // end of file.
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(win32::LastError("read", path_));
  }
  return size_t{n};
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // Each call writes at most 1 GiB; the loop carries on after the count WriteFile reports.
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(OsHandle(fd_), data.data(), want, &n, nullptr)) {
      return Fail(win32::LastError("write", path_));
    }
    data.remove_prefix(n);
  }
  return {};
}

Status File::Sync() {
  if (!::FlushFileBuffers(OsHandle(fd_))) return Fail(win32::LastError("sync", path_));
  return {};
}

// Windows has no call that starts writeback without waiting for it.
Status File::StartWriteback(int64_t, int64_t) { return {}; }

// Stats the open handle, so the result describes this file even if its path now names another.
Result<FileInfo> File::Stat() const { return InfoFromHandle(OsHandle(fd_), path_, "stat"); }

Status File::Chmod(uint32_t mode) {
  FILE_BASIC_INFO info{};
  HANDLE h = OsHandle(fd_);
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) {
    return Fail(win32::LastError("chmod", path_));
  }
  DWORD a = info.FileAttributes;
  // Only the read-only attribute changes; hidden, system and the rest are kept.
  a = (mode & 0200) ? (a & ~DWORD{FILE_ATTRIBUTE_READONLY}) : (a | FILE_ATTRIBUTE_READONLY);
  // In FILE_BASIC_INFO an attribute value of 0 means leave unchanged, so a file left with no
  // attributes is given FILE_ATTRIBUTE_NORMAL.
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  // Nothing is written when the attribute already matches.
  if (a == info.FileAttributes) return {};
  info.FileAttributes = a;
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info)) {
    return Fail(win32::LastError("chmod", path_));
  }
  return {};
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  LARGE_INTEGER to, pos;
  to.QuadPart = offset;
  // whence takes the C SEEK_ constants; any value other than SEEK_SET or SEEK_CUR moves from the
  // end.
  DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
  if (!::SetFilePointerEx(OsHandle(fd_), to, &pos, method)) {
    return Fail(win32::LastError("seek", path_));
  }
  return int64_t{pos.QuadPart};
}

Status File::Close() {
  if (fd_ < 0) return Fail(Error("close " + path_ + ": file already closed", ErrorKind::kClosed));
  int fd = fd_;
  fd_ = -1;
  // Closing the descriptor also closes the handle behind it.
  if (::_close(fd) != 0) return Fail(Error::FromErrno(errno, "close", path_));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  auto file = File::OpenRead(path);
  if (!file) return Fail(file.error());
  std::string out;
  char buf[65536];
  for (;;) {
    // Reads 64 KiB at a time until Read returns 0.
    auto n = file->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status MkdirAll(const std::string& dir, uint32_t mode) {
  if (HasNul(dir)) return Fail(Error::FromErrno(EINVAL, "mkdir", dir));
  DWORD a = ::GetFileAttributesW(Widen(dir).c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    // An existing folder is success; an existing file fails with ENOTDIR.
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", dir));
  }
  std::string parent = DirName(dir);
  // The recursion stops at an empty parent, at ".", and where the parent cleans to the same path
  // as dir.
  if (parent != dir && !parent.empty() && parent != "." && CleanPath(parent) != CleanPath(dir)) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  // ERROR_ALREADY_EXISTS is accepted because another process may make the folder meanwhile.
  if (!::CreateDirectoryW(Widen(dir).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(win32::LastError("mkdir", dir));
  }
  return {};
}

Result<FileInfo> Stat(const std::string& path) {
  auto h = OpenMeta(path, FILE_READ_ATTRIBUTES, true, "stat");
  if (!h) return Fail(h.error());
  return InfoFromHandle(h->get(), path, "stat");
}

Result<FileInfo> Lstat(const std::string& path) {
  auto h = OpenMeta(path, FILE_READ_ATTRIBUTES, false, "lstat");
  if (!h) return Fail(h.error());
  return InfoFromHandle(h->get(), path, "lstat");
}

// Replaces the target even while another process holds it open (with
// delete sharing, as this program opens every file): POSIX semantics where
// the system has them, a plain replacing move otherwise.
Status Rename(const std::string& from, const std::string& to) {
  if (HasNul(from) || HasNul(to)) return Fail(Error::FromErrno(EINVAL, "rename", from + " " + to));
  std::wstring wto = Widen(to);
  {
    // The source entry itself is opened, never a link's target. Renaming through a handle needs
    // DELETE access.
    Handle h(::CreateFileW(Widen(from).c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
    if (!h.valid()) return Fail(win32::LastError("rename", from + " " + to));
    // FILE_RENAME_INFO as Windows 10 reads it for FileRenameInfoEx: flags
    // in place of the old boolean, then the target name.
    struct RenameInfoEx {
      // Laid out like FILE_RENAME_INFO, with a flags word where the old boolean sat. The name runs
      // on past the struct, sized by name_bytes, so it needs no terminating NUL.
      DWORD flags;
      HANDLE root;
      DWORD name_bytes;
      WCHAR name[1];
    };
    constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;
    constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    // Header plus the whole name; the one WCHAR already inside the header leaves a spare
    // character.
    std::vector<char> buf(sizeof(RenameInfoEx) + wto.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<RenameInfoEx*>(buf.data());
    // Replaces an existing target, and with POSIX semantics does so even while another handle
    // holds that target open.
    info->flags = kReplaceIfExists | kPosixSemantics;
    info->root = nullptr;
    info->name_bytes = static_cast<DWORD>(wto.size() * sizeof(wchar_t));
    std::copy(wto.begin(), wto.end(), info->name);
    // When this call fails, the block ends and closes the handle, and MoveFileExW is tried by
    // path.
    if (::SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info,
                                     static_cast<DWORD>(buf.size()))) {
      return {};
    }
  }
  if (!::MoveFileExW(Widen(from).c_str(), wto.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail(win32::LastError("rename", from + " " + to));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (HasNul(path)) return Fail(Error::FromErrno(EINVAL, "remove", path));
  std::wstring w = Widen(path);
  if (::DeleteFileW(w.c_str())) return {};
  DWORD code = ::GetLastError();
  DWORD a = ::GetFileAttributesW(w.c_str());
  // DeleteFileW does not remove folders, so a folder is tried with RemoveDirectoryW, which removes
  // only an empty one.
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
    if (::RemoveDirectoryW(w.c_str())) return {};
    code = ::GetLastError();
  } else if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY)) {
    // POSIX removes a read-only file; so does this.
    ::SetFileAttributesW(w.c_str(), a & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (::DeleteFileW(w.c_str())) return {};
    code = ::GetLastError();
    ::SetFileAttributesW(w.c_str(), a);
  }
  return Fail(win32::CodeError(code, "remove", path));
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  if (HasNul(dir)) return Fail(Error::FromErrno(EINVAL, "open", dir));
  WIN32_FIND_DATAW fd;
  // The pattern dir\* lists every entry. FindExInfoBasic leaves out short 8.3 names, and
  // FIND_FIRST_EX_LARGE_FETCH asks for larger batches.
  HANDLE find = ::FindFirstFileExW(Widen(JoinPath(dir, "*")).c_str(), FindExInfoBasic, &fd,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};  // empty folder
    // A dir that is not a folder is worded as POSIX words it, with ENOTDIR.
    if (code == ERROR_DIRECTORY || code == ERROR_INVALID_NAME) {
      return Fail(Error::FromErrno(ENOTDIR, "open", dir));
    }
    return Fail(win32::CodeError(code, "open", dir));
  }
  std::vector<std::string> names;
  do {
    std::string name = win32::Narrow(fd.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(find, &fd));
  // The loop ends on any FindNextFileW failure. Only ERROR_NO_MORE_FILES means the whole folder
  // was read, and the code is saved before FindClose.
  DWORD code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return Fail(win32::CodeError(code, "readdirent", dir));
  // Sorted, so callers get the same order as on POSIX.
  std::sort(names.begin(), names.end());
  return names;
}

bool IsTempName(std::string_view name, std::string_view pattern) {
  auto [prefix, suffix] = SplitTempPattern(pattern);
  constexpr size_t kDigits = 2 * kTempRandomBytes;
  // Only the exact length matches: prefix, 16 hex digits and suffix.
  if (name.size() != prefix.size() + kDigits + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return IsLowerHex(name.substr(prefix.size(), kDigits));
}

Result<std::vector<std::string>> RemoveFilesIf(const std::string& dir,
                                               const std::function<bool(std::string_view)>& match) {
  // Works by path: each listed name is opened again below, since no folder handle is held.
  auto names = ReadDirNames(dir);
  if (!names) return Fail(names.error());
  std::vector<std::string> removed;
  for (const std::string& name : *names) {
    if (!match(name)) continue;
    std::string path = JoinPath(dir, name);
    // The entry itself is opened, never a link's target, and removed through
    // that same handle: what was examined is what goes.
    Handle h(::CreateFileW(Widen(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr));
    if (!h.valid()) {
      DWORD code = ::GetLastError();
      // An entry gone since the listing is skipped.
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) continue;
      return Fail(win32::CodeError(code, "lstat", path));
    }
    auto info = InfoFromHandle(h.get(), path, "lstat");
    if (!info) return Fail(info.error());
    // Links, junctions, folders and other entries stay; closing h leaves them in place.
    if (!info->is_regular) continue;
    // Marks the opened entry for deletion. It goes when its last handle closes, so while another
    // process holds it open the name may stay a while.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition)) {
      return Fail(win32::LastError("remove", path));
    }
    removed.push_back(name);
  }
  return removed;
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // Widened first so names outside the ANSI code page reach the wide API; the error_code overload
  // does not throw.
  std::filesystem::remove_all(std::filesystem::path(Widen(path)), ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "remove", path));
  return {};
}

Status Chmod(const std::string& path, uint32_t mode) {
  if (HasNul(path)) return Fail(Error::FromErrno(EINVAL, "chmod", path));
  std::wstring w = Widen(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Fail(win32::LastError("chmod", path));
  if (a & FILE_ATTRIBUTE_DIRECTORY) return {};  // a folder's attribute means nothing here
  // Only the read-only attribute changes, following the owner write bit 0200.
  a = (mode & 0200) ? (a & ~DWORD{FILE_ATTRIBUTE_READONLY}) : (a | FILE_ATTRIBUTE_READONLY);
  // An empty attribute set is written as FILE_ATTRIBUTE_NORMAL.
  if (!::SetFileAttributesW(w.c_str(), a == 0 ? FILE_ATTRIBUTE_NORMAL : a)) {
    return Fail(win32::LastError("chmod", path));
  }
  return {};
}

Status Touch(const std::string& path) {
  auto h = OpenMeta(path, FILE_WRITE_ATTRIBUTES, true, "chtimes");
  if (!h) return Fail(h.error());
  FILETIME now = win32::Now();
  // The creation time is left alone; the access and write times both become now.
  if (!::SetFileTime(h->get(), nullptr, &now, &now)) return Fail(win32::LastError("chtimes", path));
  return {};
}

Status SyncPath(const std::string& path) {
  // A read handle first tells whether path is a folder, since folders are not flushed.
  auto h = OpenMeta(path, GENERIC_READ, true, "open");
  if (!h) return Fail(h.error());
  BY_HANDLE_FILE_INFORMATION bhfi;
  if (::GetFileInformationByHandle(h->get(), &bhfi) &&
      (bhfi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return {};  // folders cannot be flushed; NTFS journals their entries
  }
  // FlushFileBuffers needs write access, so a file is opened a second time, for writing.
  auto w = OpenMeta(path, GENERIC_WRITE, true, "open");
  if (!w) return Fail(w.error());
  if (!::FlushFileBuffers(w->get())) return Fail(win32::LastError("sync", path));
  return {};
}

// Folders take no byte-range locks, so the lock is a sharing mode: each
// holder opens the folder for adding entries and shares every access but
// that one, and the next holder's open fails until the handle closes (at the
// latest when the holding process ends). Opens without that access, which is
// all the program's other opens, are not disturbed.
Result<FileLock> FileLock::AcquireDir(const std::string& dir) {
  if (HasNul(dir)) return Fail(Error::FromErrno(EINVAL, "open", dir));
  std::wstring w = Widen(dir);
  // Each sharing violation waits, starting at 1 ms and doubling up to 50 ms: 1, 2, 4, 8, 16, 32,
  // 50, 50 and so on.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // FILE_READ_ATTRIBUTES lets the folder test below run on this same handle.
    Handle h(::CreateFileW(w.c_str(), FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.valid()) {
      BY_HANDLE_FILE_INFORMATION bhfi;
      if (!::GetFileInformationByHandle(h.get(), &bhfi)) return Fail(win32::LastError("lock", dir));
      // An existing file opens here too, so it is turned away with ENOTDIR.
      if (!(bhfi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return Fail(Error::FromErrno(ENOTDIR, "open", dir));
      }
      // The handle goes behind a descriptor so FileLock can hold it as a File; closing that File
      // ends the lock.
      int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDONLY);
      if (fd < 0) return Fail(Error::FromErrno(EMFILE, "open", dir));
      h.release();
      return FileLock(File(fd, dir));
    }
    DWORD code = ::GetLastError();
    // Only a sharing violation, meaning another holder, is waited out; a missing folder or denied
    // access fails at once.
    if (code != ERROR_SHARING_VIOLATION) return Fail(win32::CodeError(code, "open", dir));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace platform::os

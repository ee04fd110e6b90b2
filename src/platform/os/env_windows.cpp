// Process services on Windows. The environment is read and written through
// the wide calls, so names and values outside the ANSI code page survive.
#include <shlobj.h>
#include <windows.h>

#define SECURITY_WIN32
#include <secext.h>

#include <vector>

#include "platform/os/env.h"
#include "platform/os/win32.h"

namespace platform::os {

using win32::Narrow;
using win32::Widen;

std::optional<std::string> Getenv(const std::string& name) {
  std::wstring wname = Widen(name);
  std::vector<wchar_t> buf(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < buf.size()) return Narrow(std::wstring_view(buf.data(), n));
    buf.resize(n);  // n counts the terminating NUL when too small
  }
}

Status SetEnv(const std::string& name, const std::optional<std::string>& value) {
  std::wstring wvalue = value ? Widen(*value) : L"";
  if (!::SetEnvironmentVariableW(Widen(name).c_str(), value ? wvalue.c_str() : nullptr)) {
    return Fail(win32::LastError("setenv", name));
  }
  return {};
}

Result<std::string> UserConfigDir() {
  wchar_t* path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
  std::string dir = SUCCEEDED(hr) && path != nullptr ? Narrow(path) : "";
  ::CoTaskMemFree(path);
  if (!dir.empty()) return dir;
  // The folder as the environment names it, when the shell cannot tell.
  if (auto appdata = Getenv("APPDATA"); appdata && !appdata->empty()) return *appdata;
  return Fail("%AppData% is not defined");
}

Result<std::string> Hostname() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 256];
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) {
    return Fail(win32::LastError("hostname"));
  }
  return Narrow(std::wstring_view(buf, n));
}

int ProcessID() { return static_cast<int>(::GetCurrentProcessId()); }

Result<std::string> UserName() {
  // DOMAIN\user, or MACHINE\user for a local account.
  std::vector<wchar_t> buf(256);
  ULONG n = static_cast<ULONG>(buf.size());
  if (!::GetUserNameExW(NameSamCompatible, buf.data(), &n)) {
    if (::GetLastError() != ERROR_MORE_DATA) return Fail(win32::LastError("user"));
    buf.resize(n);
    n = static_cast<ULONG>(buf.size());
    if (!::GetUserNameExW(NameSamCompatible, buf.data(), &n)) {
      return Fail(win32::LastError("user"));
    }
  }
  return Narrow(std::wstring_view(buf.data(), n));
}

// Windows keeps the installation's identity in the registry.
Result<std::string> MachineID() {
  wchar_t buf[128];
  DWORD size = sizeof buf;
  LSTATUS rc = ::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography",
                              L"MachineGuid", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf,
                              &size);
  if (rc != ERROR_SUCCESS) return Fail(win32::CodeError(static_cast<DWORD>(rc), "machine id"));
  return Narrow(buf);
}

std::string_view OSWord() { return "windows"; }

std::string_view ArchWord() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#else
  return "unknown";
#endif
}

}  // namespace platform::os

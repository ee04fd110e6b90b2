// Helpers shared by the tests: temporary folders, free ports, running the
// program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_util {

// A fresh folder under the system temp dir, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (parents created) and returns its path.
  std::string Write(const std::string& name, const std::string& data) const;

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);

// JSON text nesting depth arrays ("[[]]" for 2) or, with objects, depth
// objects ({"a":{"a":{}}}); with open_only the closing brackets are left off.
std::string NestedJSON(int depth, bool objects = false, bool open_only = false);

// n bytes of every value, the same for the same seed.
std::string RandomBytes(size_t n, uint32_t seed);

// Sets and unsets environment variables (nullopt unsets) until the object
// goes away, then restores what they were. Not for a time when other threads
// read the environment.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

struct CommandResult {
  int status = -1;  // exit status, or -1 when killed
  std::string out;
  std::string err;
};

// Starts the built program in the background with standard input and output
// on /dev/null and standard error in stderr_path (inherited when empty);
// returns its process ID for the caller to signal and reap.
int StartProgram(const std::vector<std::string>& args, const std::string& stderr_path = "");

// Runs a shell command; its standard error is folded into out.
CommandResult RunShell(const std::string& command);

// Runs the built program with args and the given environment changes (an
// empty value unsets the variable); stdin is empty. With stderr_on_terminal
// standard error is a pseudo-terminal, as for a user at a console.
CommandResult RunProgram(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         bool stderr_on_terminal = false);

}  // namespace testing_util

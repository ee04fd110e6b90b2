// Helpers shared by the tests: temporary folders, bounded waits, test data,
// environment changes, running the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/child_process.h"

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
  // Creates a folder (parents too) and returns its path.
  std::string MakeDir(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);

// JSON text nesting depth arrays ("[[]]" for 2) or, with objects, depth
// objects ({"a":{"a":{}}}); with open_only the closing brackets are left off.
std::string NestedJSON(int depth, bool objects = false, bool open_only = false);

// Calls done, then again every few milliseconds, until it returns true (then
// true) or timeout has passed (then false).
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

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

// How long RunShell and RunProgram let a command run before killing it.
inline constexpr std::chrono::seconds kCommandTimeout{120};

struct CommandResult {
  int status = -1;  // exit status, or -1 when killed
  std::string out;
  std::string err;
};

// Starts the built program in the background; by default standard input and
// output are /dev/null and standard error is inherited.
ChildProcess StartProgram(const std::vector<std::string>& args, const ChildOptions& options = {});

// Runs argv (argv[0] without a slash looked up on PATH) with empty
// standard input, its two output streams kept apart.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = kCommandTimeout);

// Runs a shell command; its standard error is folded into out.
CommandResult RunShell(const std::string& command,
                       std::chrono::milliseconds timeout = kCommandTimeout);

// Runs the built program with args and the given environment changes (an
// empty value unsets the variable); stdin is empty. With stderr_on_terminal
// standard error is a pseudo-terminal, as for a user at a console.
CommandResult RunProgram(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         bool stderr_on_terminal = false);

}  // namespace testing_util

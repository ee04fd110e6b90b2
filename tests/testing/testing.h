// Helpers shared by the tests: those of basics.h, and running the program.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/basics.h"
#include "testing/child_process.h"

namespace testing_util {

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

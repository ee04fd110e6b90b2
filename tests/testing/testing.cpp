/*
 * Starts child processes for tests and collects their output under a deadline. RunCommand,
 * RunShell and RunProgram each decide where the child's streams go and then hand the read ends to
 * Collect. Collect polls both until they close, then waits for the child in what remains of the
 * same deadline and kills it if time runs out. StartProgram picks the binary under test,
 * preferring TARNOVAL_EDGE_PROGRAM when it is set and non-empty.
 */
#include "testing/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TARNOVAL_EDGE_BIN
#define TARNOVAL_EDGE_BIN "tarnoval-edge"
#endif

namespace testing_util {

using Clock = std::chrono::steady_clock;

ChildProcess StartProgram(const std::vector<std::string>& args, const ChildOptions& options) {
  // TARNOVAL_EDGE_PROGRAM puts another build under test, such as the Windows
  // one through scripts/wine-edge.sh.
  const char* program = ::getenv("TARNOVAL_EDGE_PROGRAM");
  // An unset and an empty variable both fall back to TARNOVAL_EDGE_BIN.
  std::vector<std::string> argv = {program != nullptr && *program != '\0' ? program
                                                                          : TARNOVAL_EDGE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess::Exec(argv, options);
}

namespace {

// Reads the child's output from out_fd and err_fd (-1 for none) until both
// end, then reaps it; kills it when timeout passes first.
CommandResult Collect(ChildProcess& child, int out_fd, int err_fd,
                      std::chrono::milliseconds timeout) {
  CommandResult result;
  auto deadline = Clock::now() + timeout;
  // poll ignores a negative fd, so -1 for a missing stream leaves that slot idle while index 0
  // stays out and index 1 stays err.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  // Streams still open, 0 to 2; with 0 the loop is skipped and the child is waited for at once.
  int open_fds = (out_fd >= 0) + (err_fd >= 0);
  char buf[4096];
  bool timed_out = false;
  while (open_fds > 0 && !timed_out) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time is recomputed each round so the total never exceeds timeout; poll
    // returning 0 means the deadline passed with nothing to read.
    if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) == 0) {
      timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR also lead to a read, so the end of a stream shows up as a read of 0 or
      // an error.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {  // a terminal reads EIO once the program is gone
        // A negative fd takes this stream out of later polls.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The wait uses what is left of the same deadline, clamped at zero; after a timeout there is no
  // wait and status stays empty, so the child is killed.
  auto status = timed_out ? std::nullopt : child.Wait(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    child.Signal(SIGKILL);
    // With the default limit the note reads "[killed: still running after 120000 ms]"; status
    // stays -1 and the output gathered so far is kept.
    result.err += "\n[killed: still running after " + std::to_string(timeout.count()) + " ms]\n";
    return result;
  }
  result.status = *status;
  return result;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ChildOptions options;
  // Both pipes are drained in one poll loop, so a child filling one cannot block while the other
  // is being read.
  options.out = Stream::Pipe();
  options.err = Stream::Pipe();
  ChildProcess child = ChildProcess::Exec(argv, options);
  return Collect(child, child.stdout_fd(), child.stderr_fd(), timeout);
}

CommandResult RunShell(const std::string& command, std::chrono::milliseconds timeout) {
  ChildOptions options;
  options.out = Stream::Pipe();
  // exec 2>&1 sends the shell's and the command's standard error into the stdout pipe, so one
  // stream is collected, in arrival order.
  ChildProcess child = ChildProcess::Exec({"/bin/sh", "-c", "exec 2>&1\n" + command}, options);
  return Collect(child, child.stdout_fd(), -1, timeout);
}

CommandResult RunProgram(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, bool stderr_on_terminal) {
  ChildOptions options;
  options.out = Stream::Pipe();
  options.err = Stream::Pipe();
  for (const auto& [name, value] : env) {
    // An empty value becomes nullopt, which unsets the variable; a variable cannot be set to an
    // empty string this way.
    options.env[name] = value.empty() ? std::nullopt : std::optional<std::string>(value);
  }
  int terminal = -1;  // this process's side of the pseudo-terminal
  if (stderr_on_terminal) {
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal; grantpt and
    // unlockpt must succeed before the child's side can be opened.
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
      throw std::runtime_error("pseudo-terminal failed");
    }
    int side = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (side < 0) throw std::runtime_error("pseudo-terminal failed");
    options.err = Stream::Fd(side);
  }
  ChildProcess child = StartProgram(args, options);
  // Without this close, this process would keep the terminal's other side open and reads from it
  // would not end when the program exits, so Collect would run to its timeout.
  if (stderr_on_terminal) ::close(options.err.fd);  // the child holds its own copy
  CommandResult result =
      Collect(child, child.stdout_fd(), stderr_on_terminal ? terminal : child.stderr_fd(),
              kCommandTimeout);
  if (terminal >= 0) ::close(terminal);
  return result;
}

}  // namespace testing_util

// One owner for every child process the tests and benchmarks start: the
// child is killed and reaped when its owner goes away, so a failed assertion
// never leaves a server running.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_util {

// How one standard stream of a child is connected.
struct Stream {
  enum class Kind { kNull, kInherit, kFile, kPipe, kFd };
  static Stream Null() { return {Kind::kNull, {}, -1}; }
  // This process's own stream.
  static Stream Inherit() { return {Kind::kInherit, {}, -1}; }
  // A file, created or truncated (mode 0600).
  static Stream File(std::string path) { return {Kind::kFile, std::move(path), -1}; }
  // A pipe whose other end the ChildProcess keeps (stdin_fd(), stdout_fd(),
  // stderr_fd()).
  static Stream Pipe() { return {Kind::kPipe, {}, -1}; }
  // A descriptor of this process; the caller keeps and closes it.
  static Stream Fd(int fd) { return {Kind::kFd, {}, fd}; }

  Kind kind = Kind::kNull;
  std::string path;
  int fd = -1;
};

struct ChildOptions {
  Stream in = Stream::Null();
  Stream out = Stream::Null();
  Stream err = Stream::Inherit();
  // Changes to the child's environment; nullopt unsets the variable.
  std::map<std::string, std::optional<std::string>> env;
};

// A running child in a process group of its own. The destructor kills the
// group with SIGKILL and reaps the child unless it was already reaped. The
// child is also killed when the thread that started it ends first, so a test
// process that dies takes its servers with it. Not thread-safe.
class ChildProcess {
 public:
  // Runs argv; argv[0] without a slash is looked up on PATH. Descriptors of
  // this process other than the three streams are not inherited. Throws
  // std::runtime_error when the process cannot be made; a program that cannot
  // be run exits with status 127.
  static ChildProcess Exec(const std::vector<std::string>& argv, const ChildOptions& options = {});
  // Runs body in a forked copy of this process, which exits with body's
  // result. The copy inherits every descriptor; this process must have only
  // one thread.
  static ChildProcess Fork(const std::function<int()>& body, const ChildOptions& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // This process's ends of piped streams, -1 when the stream is not piped.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Closes the child's standard input pipe: the end of input it may wait for.
  void CloseStdin();

  // One line of piped standard output, without its line feed; nullopt when
  // the output ended or timeout passed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends sig to the child; false once it was reaped.
  bool Signal(int sig);
  // Waits up to timeout for the child to end and reaps it: its exit status,
  // -1 when a signal ended it, nullopt when it still runs. Once reaped, the
  // same answer at once.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Asks the child to stop as a termination signal does (SIGTERM), then
  // waits as Wait does.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    Signal(SIGTERM);
    return Wait(timeout);
  }
  // True while the child has not ended (reaps it when it has).
  bool Running() { return !Wait(std::chrono::milliseconds(0)); }
  // The child's resource use once reaped; zero before.
  const rusage& usage() const { return usage_; }

  // The TCP port the child listens on (see ListeningPort), waiting up to
  // timeout for one to appear; 0 when none did or the child ended first.
  int ListeningPort(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The UDP port the child has bound (see UdpPort), waiting likewise.
  int UdpPort(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  ChildProcess() = default;
  static ChildProcess Start(const std::vector<std::string>* argv,
                            const std::function<int()>* body, const ChildOptions& options);
  void Release();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  rusage usage_{};
  int in_ = -1, out_ = -1, err_ = -1;
};

// The TCP port process pid listens on: its first listening IPv4 socket, else
// its first IPv6 one; 0 when it has none. Reads /proc.
int ListeningPort(pid_t pid);
// The UDP port process pid receives on: its first bound, unconnected IPv4
// UDP socket, else its first IPv6 one; 0 when it has none. Reads /proc.
int UdpPort(pid_t pid);

}  // namespace testing_util

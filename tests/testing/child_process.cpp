#include "testing/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "testing/testing.h"

extern char** environ;

namespace testing_util {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The environment a child gets: this one with changes applied, as
// "NAME=value" strings.
std::vector<std::string> ChildEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One standard stream as prepared before the fork: the descriptor the child
// takes (opened in the child for files) and this process's end of a pipe.
struct Plumbing {
  const Stream* stream;
  int child_end = -1;
  int parent_end = -1;
};

Plumbing Prepare(const Stream& stream, bool child_reads) {
  Plumbing p{&stream};
  if (stream.kind == Stream::Kind::kPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    p.child_end = child_reads ? fds[0] : fds[1];
    p.parent_end = child_reads ? fds[1] : fds[0];
  } else if (stream.kind == Stream::Kind::kFd) {
    p.child_end = stream.fd;
  }
  return p;
}

// In the child, between fork and exec: only async-signal-safe calls.
void ConnectInChild(const Plumbing& p, int target) {
  int fd = p.child_end;
  switch (p.stream->kind) {
    case Stream::Kind::kInherit:
      return;
    case Stream::Kind::kNull:
      fd = ::open("/dev/null", O_RDWR);
      break;
    case Stream::Kind::kFile:
      fd = target == 0 ? ::open(p.stream->path.c_str(), O_RDONLY)
                       : ::open(p.stream->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Stream::Kind::kPipe:
    case Stream::Kind::kFd:
      break;
  }
  if (fd < 0) ::_exit(127);
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);  // keep it across exec
  } else if (::dup2(fd, target) < 0) {
    ::_exit(127);
  }
}

}  // namespace

ChildProcess ChildProcess::Exec(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess::Exec: no program");
  return Start(&argv, nullptr, options);
}

ChildProcess ChildProcess::Fork(const std::function<int()>& body, const ChildOptions& options) {
  return Start(nullptr, &body, options);
}

ChildProcess ChildProcess::Start(const std::vector<std::string>* argv,
                                 const std::function<int()>* body, const ChildOptions& options) {
  // Everything the child needs is made here: allocating after a fork in a
  // process with threads can deadlock.
  std::vector<std::string> args = argv ? *argv : std::vector<std::string>{};
  std::vector<char*> arg_ptrs = Pointers(args);
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> env_ptrs = Pointers(env);
  Plumbing plumbing[3] = {Prepare(options.in, true), Prepare(options.out, false),
                          Prepare(options.err, false)};
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    for (auto& p : plumbing) {
      if (p.stream->kind == Stream::Kind::kPipe) {
        ::close(p.child_end);
        ::close(p.parent_end);
      }
    }
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the starter is already gone
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
    for (int i = 0; i < 3; ++i) ConnectInChild(plumbing[i], i);
    for (auto& p : plumbing) {
      if (p.stream->kind != Stream::Kind::kPipe) continue;
      ::close(p.parent_end);  // or its own input would never end
      if (p.child_end > 2) ::close(p.child_end);
    }
    if (body) {
      for (const auto& [name, value] : options.env) {
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
      }
      ::_exit((*body)());
    }
    ::close_range(3, ~0U, 0);
    ::execvpe(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before Start returns
  ChildProcess child;
  child.pid_ = pid;
  int* ends[3] = {&child.in_, &child.out_, &child.err_};
  for (int i = 0; i < 3; ++i) {
    if (plumbing[i].stream->kind != Stream::Kind::kPipe) continue;
    ::close(plumbing[i].child_end);
    *ends[i] = plumbing[i].parent_end;
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    usage_ = other.usage_;
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() {
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);  // SIGKILL cannot be refused: this ends
  }
  pid_ = -1;
}

void ChildProcess::CloseStdin() { CloseFd(in_); }

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  if (out_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
      return std::nullopt;
    }
    char c;
    if (::read(out_, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
}

bool ChildProcess::Signal(int sig) { return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0; }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  bool ended = WaitUntil(
      [&] {
        int status = 0;
        pid_t r = ::wait4(pid_, &status, WNOHANG, &usage_);
        if (r == 0) return false;
        // r < 0: someone else reaped it; nothing more can be learned.
        status_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        reaped_ = true;
        return true;
      },
      timeout);
  if (!ended) return std::nullopt;
  return status_;
}

int ChildProcess::ListeningPort(std::chrono::milliseconds timeout) {
  int port = 0;
  WaitUntil(
      [&] {
        port = testing_util::ListeningPort(pid_);
        return port != 0 || !Running();
      },
      timeout);
  return port;
}

int ChildProcess::UdpPort(std::chrono::milliseconds timeout) {
  int port = 0;
  WaitUntil(
      [&] {
        port = testing_util::UdpPort(pid_);
        return port != 0 || !Running();
      },
      timeout);
  return port;
}

namespace {

// Inodes of the sockets process pid has open.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return inodes;
  while (dirent* e = ::readdir(d)) {
    char target[128];
    ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string link(target, static_cast<size_t>(n));  // "socket:[12345]"
    if (link.starts_with("socket:[") && link.ends_with("]")) {
      inodes.insert(link.substr(8, link.size() - 9));
    }
  }
  ::closedir(d);
  return inodes;
}

// The local port of the first socket in a /proc/net/tcp-style table that
// is in state (hex, as the table writes it) and is one of inodes; 0 when
// none.
int PortIn(const std::string& table, const std::string& wanted_state,
           const std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    if (state != wanted_state || !inodes.contains(inode)) continue;
    return static_cast<int>(std::strtol(local.substr(local.rfind(':') + 1).c_str(), nullptr, 16));
  }
  return 0;
}

// The first port in state of the sockets pid has open, IPv4 before IPv6.
int PortOf(pid_t pid, const std::string& family, const std::string& state) {
  std::set<std::string> inodes = SocketInodes(pid);
  // A child not yet past its exec still holds this process's own sockets.
  if (pid != ::getpid()) {
    for (const auto& own : SocketInodes(::getpid())) inodes.erase(own);
  }
  if (inodes.empty()) return 0;
  int port = PortIn("/proc/net/" + family, state, inodes);
  return port != 0 ? port : PortIn("/proc/net/" + family + "6", state, inodes);
}

}  // namespace

int ListeningPort(pid_t pid) { return PortOf(pid, "tcp", "0A"); }

// A bound UDP socket that is not connected shows the state "07".
int UdpPort(pid_t pid) { return PortOf(pid, "udp", "07"); }

}  // namespace testing_util

// Helpers shared by the benchmarks.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http/server.h"
#include "testing/child_process.h"

namespace bench {

// Fills buf with pseudo-random bytes (xorshift), the same for the same seed:
// frame contents that do not compress.
void Fill(std::vector<char>& buf, uint64_t seed);

// A field of /proc/<pid>/status as a number: KiB for memory fields such as
// "VmRSS" and "VmHWM", a count for "Threads"; -1 when it cannot be read.
long ProcStatus(pid_t pid, const std::string& field);

// An HTTP server in a child process of its own, so that its memory is
// measured apart from the client's. Start it while this process has one
// thread.
class ServerProcess {
 public:
  // Serves config on 127.0.0.1 at a port the system picks (config.addr is
  // replaced) until Stop.
  explicit ServerProcess(platform::http::ServerConfig config);
  // 0 when the server did not start (its error went to standard error).
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // Stops the server; returns its peak memory (VmHWM) in KiB, -1 when unknown.
  long Stop();

 private:
  testing_util::ChildProcess child_;
  int port_ = 0;
};

}  // namespace bench

// Helpers shared by the benchmarks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/h3/server.h"
#include "platform/http/server.h"
#include "testing/certs.h"
#include "testing/child_process.h"
#include "testing/testing.h"

namespace bench {

// Fills buf with pseudo-random bytes (xorshift), the same for the same seed:
// frame contents that do not compress.
void Fill(std::vector<char>& buf, uint64_t seed);

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A size written as a number with an optional unit B, K, M or G (powers of
// 1024), fractions allowed: "1G", "1.5M", "4096"; nullopt when unreadable.
std::optional<uint64_t> ParseSize(const std::string& s);

// Seconds one SHA-256 pass over the files at paths takes on one core,
// reading each in 1 MiB pieces; -1 when one cannot be read.
double HashPass(const std::vector<std::string>& paths);

// Single-core SHA-256 over 16 KiB blocks in bytes per second, measured now:
// the reference every pass that hashes data is held against.
double Sha256Rate();

// Writes size bytes of Fill's output (seeded per 1 MiB block) to path.
bool WriteRandomFile(const std::string& path, int64_t size, uint64_t seed = 0);

// A field of /proc/<pid>/status as a number: KiB for memory fields such as
// "VmRSS" and "VmHWM", a count for "Threads"; -1 when it cannot be read.
long ProcStatus(pid_t pid, const std::string& field);

// Resets the memory high-water mark (VmHWM) of process pid, so that it shows
// the peak of what follows.
void ResetPeak(pid_t pid);

// Processor time (user + system, every thread) process pid has used so far,
// in seconds; -1 when it cannot be read.
double CpuSeconds(pid_t pid);

// Object storage for part uploads: hashes a part's body (one SHA-256 pass)
// and answers 200 with its digest as the ETag.
void HashPart(platform::http::ResponseWriter& w, platform::http::Request& r);

// Test certificates made in dir; nullopt (the reason printed) when they
// cannot be made.
std::optional<testing_util::TestCertificates> Certificates(const testing_util::TempDir& dir);

// HashPart served over HTTPS with certs.
platform::http::ServerConfig HashingStorage(const testing_util::TestCertificates& certs);

// An HTTPS client that trusts certs and goes through no proxy.
platform::http::HttpClient TrustingClient(const testing_util::TestCertificates& certs,
                                          bool http2 = true);

// An HTTP server in a child process of its own, so that its memory is
// measured apart from the client's. Start it while this process has one
// thread.
class ServerProcess {
 public:
  // Serves config on 127.0.0.1 at a port the system picks (config.addr is
  // replaced) until Stop; with quic, an HTTP/3 server too, on the same port
  // number over UDP.
  explicit ServerProcess(platform::http::ServerConfig config,
                         std::optional<platform::http::h3::ServerConfig> quic = std::nullopt);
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

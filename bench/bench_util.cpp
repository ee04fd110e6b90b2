/*
 * Shared benchmark helpers: a deterministic pseudo-random fill, readings of /proc for status
 * fields and CPU time, size parsing, SHA-256 reference timings, and a test HTTPS server run in a
 * forked child. ServerProcess forks a child running Serve and reads the port the child prints as
 * its first line. Stop closes the child's standard input, which ends Serve's read loop; the child
 * then prints its VmHWM as a second line and shuts down. HashingStorage, HashPart, Certificates
 * and TrustingClient pair a TLS server that answers with the digest of each request body with a
 * client pointed at the test CA.
 */
#include "bench_util.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/base/crypto.h"
#include "platform/base/hashing.h"
#include "platform/base/io.h"
#include "platform/os/file.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

void WriteLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
}

// The server child: tells its port, serves until its standard input ends,
// then tells its peak memory and stops.
int Serve(platform::http::ServerConfig config,
          std::optional<platform::http::h3::ServerConfig> quicConfig) {
  // Port 0 lets the system pick the port, which the parent learns from the first output line.
  config.addr = "127.0.0.1:0";
  platform::http::Server server(std::move(config));
  if (auto s = server.Start(); !s) {
    std::fprintf(stderr, "server: %s\n", s.error().message().c_str());
    return 1;
  }
  std::optional<platform::http::h3::Server> quic;
  if (quicConfig) {
    // The QUIC server takes the address the HTTP server reports after starting, so both listen on
    // it.
    quicConfig->addr = server.Addr();
    quic.emplace(std::move(*quicConfig));
    if (auto s = quic->Start(); !s) {
      std::fprintf(stderr, "server: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  WriteLine(STDOUT_FILENO, std::to_string(server.Port()));
  char c;
  // Blocks until the parent closes the pipe (read returns 0) or reading fails; bytes received are
  // ignored.
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  // Peak memory is read before shutdown, in the kB units of /proc status.
  WriteLine(STDOUT_FILENO, std::to_string(ProcStatus(::getpid(), "VmHWM")));
  if (quic) quic->Close();
  (void)server.Shutdown(platform::Context::WithTimeout(platform::Context::Background(), 2s));
  return 0;
}

testing_util::ChildProcess StartServer(
    const platform::http::ServerConfig& config,
    const std::optional<platform::http::h3::ServerConfig>& quic) {
  testing_util::ChildOptions options;
  options.in = testing_util::Stream::Pipe();
  options.out = testing_util::Stream::Pipe();
  // The lambda captures config and quic by value, so the child works on its own copies.
  return testing_util::ChildProcess::Fork([config, quic] { return Serve(config, quic); },
                                          options);
}

}  // namespace

// Each 8-byte word is the next state of a shift-and-xor generator started from seed, so equal
// seeds give equal contents. Bytes past the last whole word, e.g. 3 of an 11-byte buffer, are left
// as they were.
void Fill(std::vector<char>& buf, uint64_t seed) {
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(buf.data() + i, &x, 8);
  }
}

// Returns the leading number after "field:", e.g. "VmHWM:   2048 kB" gives 2048; the colon keeps a
// field from matching a longer name. Returns -1 when the file or field is missing.
long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

void ResetPeak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces): utime and
  // stime are the 12th and 13th of them.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips ") " so the first field read is the state; e.g. 250 ticks at 100 ticks per second gives
  // 2.5 s.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i >= 12) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ServerProcess::ServerProcess(platform::http::ServerConfig config,
                             std::optional<platform::http::h3::ServerConfig> quic)
    : child_(StartServer(config, quic)) {
  port_ = std::atoi(child_.ReadLine(30s).value_or("0").c_str());
}

long ServerProcess::Stop() {
  // Closing standard input ends Serve's read loop, after which it prints its peak; -1 when that
  // line does not come within 30 s.
  child_.CloseStdin();
  long peak = std::atol(child_.ReadLine(30s).value_or("-1").c_str());
  (void)child_.Wait(30s);  // the destructor kills it if it is still there
  return peak;
}

std::optional<uint64_t> ParseSize(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || v <= 0) return std::nullopt;
  std::string unit(end);
  // Binary units with fractions truncated, e.g. "1.5G" gives 1,610,612,736 and "2.7" gives 2; any
  // other suffix, such as "KB", is refused.
  if (unit == "" || unit == "B") return static_cast<uint64_t>(v);
  if (unit == "K" || unit == "k") return static_cast<uint64_t>(v * 1024);
  if (unit == "M" || unit == "m") return static_cast<uint64_t>(v * 1024 * 1024);
  if (unit == "G" || unit == "g") return static_cast<uint64_t>(v * 1024 * 1024 * 1024);
  return std::nullopt;
}

double Sha256Rate() {
  std::vector<char> block(16 << 10);
  Fill(block, 3);
  platform::Sha256 sha;
  // 1 GiB in 16 KiB updates is 65,536 calls; the digest is taken inside the timed span.
  const int64_t total = int64_t{1} << 30;
  auto start = Clock::now();
  for (int64_t done = 0; done < total; done += static_cast<int64_t>(block.size())) {
    sha.Update(std::string_view(block.data(), block.size()));
  }
  (void)sha.HexDigest();
  return static_cast<double>(total) / Seconds(Clock::now() - start);
}

// Returns elapsed seconds for all files, not a rate, or -1 if any file cannot be opened or fully
// read.
double HashPass(const std::vector<std::string>& paths) {
  const auto start = Clock::now();
  for (const auto& path : paths) {
    auto file = platform::os::File::OpenRead(path);
    if (!file) return -1;
    platform::HashingReader hashed(*file);
    platform::DiscardWriter sink;
    if (!platform::Copy(sink, hashed)) return -1;
    (void)hashed.HexDigest();
  }
  return Seconds(Clock::now() - start);
}

bool WriteRandomFile(const std::string& path, int64_t size, uint64_t seed) {
  auto file = platform::os::File::Create(path);
  if (!file) return false;
  std::vector<char> block(1 << 20);
  // Each 1 MiB block is seeded with seed plus its byte offset and the last block is cut short,
  // e.g. 2.5 MiB writes 1, 1 and 0.5 MiB; size 0 leaves an empty file.
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    Fill(block, seed + static_cast<uint64_t>(done));
    auto n = static_cast<size_t>(std::min<int64_t>(size - done, static_cast<int64_t>(block.size())));
    if (!file->Write(std::string_view(block.data(), n))) return false;
  }
  return static_cast<bool>(file->Close());
}

void HashPart(platform::http::ResponseWriter& w, platform::http::Request& r) {
  platform::HashingReader hashed(*r.body);
  platform::DiscardWriter sink;
  // When the body cannot be read, no header or status is written here.
  if (!platform::Copy(sink, hashed)) return;
  w.headers().Set("ETag", "\"" + hashed.HexDigest() + "\"");
  w.WriteHeader(200);
}

std::optional<testing_util::TestCertificates> Certificates(const testing_util::TempDir& dir) {
  auto certs = testing_util::MakeTestCertificates(dir);
  if (!certs) {
    std::fprintf(stderr, "%s\n", certs.error().message().c_str());
    return std::nullopt;
  }
  return *certs;
}

platform::http::ServerConfig HashingStorage(const testing_util::TestCertificates& certs) {
  platform::http::ServerConfig config;
  config.handler = HashPart;
  config.tls_cert_file = certs.cert_file;
  config.tls_key_file = certs.key_file;
  return config;
}

platform::http::HttpClient TrustingClient(const testing_util::TestCertificates& certs,
                                          bool http2) {
  auto options = platform::http::DefaultTransport();
  // Empties the transport's proxy environment setting and points its CA file at the test CA; http2
  // selects whether HTTP/2 is enabled.
  options.proxy.env = {};
  options.ca_file = certs.ca_file;
  options.http2 = http2;
  return platform::http::HttpClient(options);
}

}  // namespace bench

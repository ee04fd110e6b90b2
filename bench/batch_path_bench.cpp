// The whole batch path on loopback: `agent submit` -> `relay serve` (proof
// mode) -> `proof serve`, each the real program in its own process, for one
// sequence item per size. Reports the wall time of the submit, its throughput
// as a ratio to single-core SHA-256 speed measured in the same run, the peak
// memory of each process, and the target 1.2 x (3L + W), where L is one
// single-core SHA-256 pass over the frames and W one durable write of the same
// number of bytes. A monitor thread watches the spool and object folders and
// the evidence logs to show where the time goes.
//
// With --saas the Relay runs in SaaS mode against a stand-in SaaS job API
// and HTTPS object storage in this process; the figure is then the time
// from the end of the Agent's upload to the job's completion, held against
// L plus one upload of the same bytes to that storage (target 1.5 x).
//
// Usage: batch_path_bench [--saas] [--dir folder] [--bin tarnoval-edge] [size ...]
//   size: bytes with an optional K, M or G suffix (binary units); default
//   1G and 10G. Frames are about 10 MiB each (1G = 100 frames); at 10G they
//   are trimmed by a few hundred KiB so that the upload body, frames plus
//   manifest and zip headers, stays within the Relay's limit. A size whose
//   data (frames, spool and stored archive: 3 x size plus 1 GiB) does not fit
//   on the folder's file system is skipped.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/base/crypto.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/os/env.h"
#include "platform/os/file.h"
#include "testing/certs.h"
#include "testing/fake_saas.h"
#include "testing/fake_storage.h"
#include "testing/testing.h"

namespace {

using Clock = std::chrono::system_clock;  // evidence times are wall-clock times
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kGiB = kMiB << 10;
constexpr uint64_t kFrameTarget = kGiB / 100;
constexpr uint64_t kBodyLimit = 10 * kGiB;  // the Relay's request body limit

using bench::Seconds;
double Since(Clock::time_point a, Clock::time_point b) { return Seconds(b - a); }

using bench::ParseSize;

std::string FormatSize(uint64_t n) {
  char buf[32];
  if (n >= kGiB) {
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(n) / kGiB);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / kMiB);
  }
  return buf;
}

std::string FramePath(const std::string& root, int frame) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame_%05d.exr", frame);
  return root + name;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool MakeFrames(const std::string& root, int frames, uint64_t frameSize) {
  std::vector<char> buf(kMiB);
  uint64_t seed = 1;
  for (int f = 1; f <= frames; ++f) {
    int fd = ::open(FramePath(root, f).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    for (uint64_t left = frameSize; left > 0;) {
      bench::Fill(buf, seed++);
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (!WriteAll(fd, buf.data(), n)) {
        ::close(fd);
        return false;
      }
      left -= n;
    }
    ::close(fd);
  }
  return true;
}

// Single-core SHA-256 over an in-memory buffer in 1 MiB updates, best of 3.
double ShaSpeed() {
  std::vector<char> block(kMiB);
  bench::Fill(block, 7);
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    platform::Sha256 h;
    for (int i = 0; i < 512; ++i) h.Update(std::string_view(block.data(), block.size()));
    h.Digest();
    best = std::max(best, 512.0 * kMiB / Since(t0, Clock::now()));
  }
  return best;
}

// L: one pass that reads every frame and hashes it on one core.
double HashPass(const std::string& root, int frames) {
  std::vector<std::string> paths;
  for (int f = 1; f <= frames; ++f) paths.push_back(FramePath(root, f));
  return bench::HashPass(paths);
}

// W: one durable write of bytes, as dd with fdatasync does it.
double DurableWrite(const std::string& dir, uint64_t bytes) {
  std::string target = dir + "/durable-write.tmp";
  std::string cmd = "dd if=/dev/zero of='" + target +
                    "' bs=1M count=" + std::to_string((bytes + kMiB - 1) / kMiB) +
                    " conv=fdatasync status=none";
  auto t0 = Clock::now();
  int rc = testing_util::RunShell(cmd, std::chrono::hours(1)).status;
  double seconds = Since(t0, Clock::now());
  ::unlink(target.c_str());
  return rc == 0 ? seconds : -1;
}

using testing_util::ChildProcess;

ChildProcess Start(const std::string& bin, std::vector<std::string> args, const std::string& out,
                   const std::string& err) {
  args.insert(args.begin(), bin);
  testing_util::ChildOptions options;
  options.out = testing_util::Stream::File(out);
  options.err = testing_util::Stream::File(err);
  return ChildProcess::Exec(args, options);
}

double CpuSeconds(const ChildProcess& c) {
  const rusage& ru = c.usage();
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Starts a server of the program on a port the system picks; returns its URL
// once it answers its health check, "" when it did not.
std::string StartServer(std::optional<ChildProcess>& server, const std::string& bin,
                        std::vector<std::string> args, const std::string& dir,
                        const std::string& name) {
  args.insert(args.begin() + 2, {"--listen", "127.0.0.1:0"});
  server.emplace(Start(bin, args, dir + "/" + name + ".out", dir + "/" + name + ".err"));
  int port = server->ListeningPort();
  if (port == 0) return "";
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto options = platform::http::DefaultTransport();
  options.proxy.mode = platform::net::ProxyMode::kNone;
  options.timeout = platform::http::HttpDuration(2000);
  platform::http::HttpRequest request;
  request.url = url + "/health";
  auto answer = platform::http::HttpClient(options).Do(platform::Context::Background(), request);
  return answer && answer->status_code == 200 ? url : "";
}

// Milestones seen from outside the processes.
struct Watch {
  std::optional<Clock::time_point> spoolCreated, spoolLastGrowth;
  std::optional<Clock::time_point> uploadCreated, uploadLastGrowth;
  // The Agent's VmHWM as last seen: its wait4 figure would count the image
  // of this process it was forked from, which holds the SaaS storage's data.
  long agentPeakKiB = -1;
};

// Polls a folder for the first file starting with prefix; records when it
// appeared and when its size last changed.
void Poll(const std::string& dir, const std::string& prefix,
          std::optional<Clock::time_point>& created, std::optional<Clock::time_point>& lastGrowth,
          off_t& lastSize) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    struct stat st {};
    if (::stat((dir + "/" + e->d_name).c_str(), &st) != 0) continue;
    auto now = Clock::now();
    if (!created) created = now;
    if (st.st_size != lastSize) {
      lastSize = st.st_size;
      lastGrowth = now;
    }
    break;
  }
  ::closedir(d);
}

// Parses the RFC 3339 UTC times the evidence log writes.
std::optional<Clock::time_point> ParseTime(const std::string& s) {
  struct tm tm {};
  int consumed = 0;
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t nanos = 0;
  if (s[consumed] == '.') {
    int digits = 0;
    for (size_t i = consumed + 1; i < s.size() && std::isdigit(s[i]); ++i, ++digits) {
      nanos = nanos * 10 + (s[i] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  return Clock::from_time_t(::timegm(&tm)) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

// Time of the first event named event in a JSON Lines evidence log.
std::optional<Clock::time_point> EventTime(const std::string& path, const std::string& event) {
  auto text = platform::os::ReadFile(path);
  if (!text) return std::nullopt;
  for (size_t start = 0; start < text->size();) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    auto line = platform::json::Parse(std::string_view(*text).substr(start, end - start));
    if (line && line->value("event", "") == event) return ParseTime(line->value("time", ""));
    start = end + 1;
  }
  return std::nullopt;
}

bool EnoughSpace(const std::string& dir, uint64_t bytes) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return false;
  uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  return avail > 3 * bytes + kGiB;
}

bool WriteText(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text.data(), text.size());
  ::close(fd);
  return ok;
}

void PrintStage(const char* name, std::optional<Clock::time_point> a,
                std::optional<Clock::time_point> b) {
  if (a && b) {
    std::printf("    %-48s %7.2f s\n", name, Since(*a, *b));
  } else {
    std::printf("    %-48s       n/a\n", name);
  }
}

// The Relay's upstream: a proof control plane in its own process, or the
// SaaS job API with its object storage in this one (HTTPS, trusted by the
// Relay through SSL_CERT_FILE).
struct Upstream {
  std::optional<ChildProcess> proof;
  std::optional<testing_util::TempDir> certDir;
  std::unique_ptr<testing_util::FakeStorage> storage;
  std::unique_ptr<testing_util::FakeSaaS> saas;
  std::vector<std::string> relayArgs;  // how `relay serve` reaches it
  std::string caFile;
  double U = 0;  // SaaS: one upload of the frames' bytes to storage

  ~Upstream() {
    if (proof) proof->Stop();
  }
};

// The frames one after another, as one stream.
class FramesReader : public platform::Reader {
 public:
  FramesReader(std::string root, int frames) : root_(std::move(root)), frames_(frames) {}
  platform::Result<size_t> Read(std::span<char> buf) override {
    while (next_ <= frames_ || file_) {
      if (!file_) {
        auto opened = platform::os::File::OpenRead(FramePath(root_, next_++));
        if (!opened) return std::unexpected(opened.error());
        file_.emplace(std::move(*opened));
      }
      auto n = file_->Read(buf);
      if (!n || *n > 0) return n;
      file_.reset();
    }
    return 0;
  }

 private:
  std::string root_;
  int frames_;
  int next_ = 1;
  std::optional<platform::os::File> file_;
};

// U: one PUT of the frames' bytes, as one body, to storage.
double UploadPass(const Upstream& up, const std::string& root, int frames, uint64_t frameSize) {
  auto options = platform::http::DefaultTransport();
  options.proxy.mode = platform::net::ProxyMode::kNone;
  options.ca_file = up.caFile;
  FramesReader body(root, frames);
  platform::http::HttpRequest request;
  request.method = "PUT";
  request.url = up.storage->PartURL("reference", 1);
  request.body = &body;
  request.content_length = static_cast<int64_t>(frameSize) * frames;
  auto t0 = Clock::now();
  auto answer = platform::http::HttpClient(options).Do(platform::Context::Background(), request);
  return answer && answer->status_code == 200 ? Since(t0, Clock::now()) : -1;
}

bool StartUpstream(Upstream& up, bool saas, const std::string& bin, const std::string& dir) {
  if (!saas) {
    std::string url = StartServer(up.proof, bin,
                                  {"proof", "serve", "--relay-token-file", dir + "/relay.token",
                                   "--data-dir", dir + "/proof", "--evidence", dir + "/proof.jsonl"},
                                  dir, "proof");
    up.relayArgs = {"--upstream", url, "--relay-token-file", dir + "/relay.token"};
    return !url.empty();
  }
  up.certDir.emplace();
  auto certs = testing_util::MakeTestCertificates(*up.certDir);
  if (!certs) return false;
  auto storage = testing_util::FakeStorage::Start(*certs);
  if (!storage) return false;
  up.storage = std::move(*storage);
  up.caFile = certs->ca_file;
  up.saas = std::make_unique<testing_util::FakeSaaS>(*up.storage, "bench-api-key");
  up.saas->SetPartSize(64 << 20);
  WriteText(dir + "/saas.key", "bench-api-key");
  up.relayArgs = {"--upstream", up.saas->url(), "--upstream-mode", "saas", "--saas-api-key-file",
                  dir + "/saas.key", "--tenant-id", "bench", "--state-dir", dir + "/relay-state"};
  return true;
}

// What one run measured.
struct Run {
  Clock::time_point t0, t1;  // agent submit started, ended
  Watch watch;
  double L, W;
  uint64_t bytes;
  double shaSpeed;
  std::string dir;
  long relayPeak = -1, proofPeak = -1;
};

void ReportProof(const Run& run, const ChildProcess& agent, const ChildProcess& relay,
                 const ChildProcess& proof) {
  double wall = Since(run.t0, run.t1);
  double target = 1.2 * (3 * run.L + run.W);
  std::printf(
      "  reference: SHA-256 %.0f MiB/s (one core, in memory); L = %.2f s (hash pass "
      "over the frames), W = %.2f s (durable write)\n",
      run.shaSpeed / kMiB, run.L, run.W);
  std::printf("  wall time %.2f s, target 1.2 x (3L + W) = %.2f s: %s\n", wall, target,
              wall <= target ? "met" : "missed");
  std::printf("  throughput %.0f MiB/s = %.2f x single-core SHA-256\n", run.bytes / wall / kMiB,
              run.bytes / wall / run.shaSpeed);
  long agentPeak = run.watch.agentPeakKiB;
  bool memoryMet = std::max({agentPeak, run.relayPeak, run.proofPeak}) < 64 * 1024;
  std::printf(
      "  peak memory: agent submit %.1f MiB, relay serve %.1f MiB, proof serve %.1f MiB "
      "(wait4 maxrss: relay %.1f, proof %.1f); target < 64 MiB each: %s\n",
      agentPeak / 1024.0, run.relayPeak / 1024.0, run.proofPeak / 1024.0,
      relay.usage().ru_maxrss / 1024.0, proof.usage().ru_maxrss / 1024.0,
      memoryMet ? "met" : "missed");
  std::printf(
      "  cpu time (user + system): agent submit %.2f s, relay serve %.2f s, proof serve "
      "%.2f s\n",
      CpuSeconds(agent), CpuSeconds(relay), CpuSeconds(proof));
  auto spooled = EventTime(run.dir + "/relay.jsonl", "spooled");
  auto queued = EventTime(run.dir + "/proof.jsonl", "job_queued");
  std::optional<Clock::time_point> start = run.t0, end = run.t1;
  const Watch& watch = run.watch;
  std::printf("  where the time goes (seen from outside, 5 ms polling):\n");
  PrintStage("agent start + resolution (read + hash frames)", start, watch.spoolCreated);
  PrintStage("archive streamed, relay spools + hashes body", watch.spoolCreated,
             watch.spoolLastGrowth);
  PrintStage("relay flushes the rest of the spool", watch.spoolLastGrowth, spooled);
  PrintStage("forward: proof receives, hashes, checks, writes", spooled, watch.uploadLastGrowth);
  PrintStage("proof flushes, judges the archive, stores", watch.uploadLastGrowth, queued);
  PrintStage("answer back to the agent, agent exits", queued, end);
}

// From the end of the Agent's upload (the spool stops growing) to the SaaS
// job's completion (the Agent has its answer), against one hash pass plus
// one upload of the same bytes.
void ReportSaaS(const Run& run, const Upstream& up, const ChildProcess& agent,
                const ChildProcess& relay) {
  std::printf("  reference: L = %.2f s (hash pass over the frames), U = %.2f s (one upload of "
              "them to storage)\n", run.L, up.U);
  if (!run.watch.spoolLastGrowth) {
    std::printf("  the spool was not seen\n");
    return;
  }
  double after = Since(*run.watch.spoolLastGrowth, run.t1);
  double ratio = after / (run.L + up.U);
  std::printf("  end of upload to job completion %.2f s = %.2f x (L + U) (target <= 1.5: %s); "
              "whole submission %.2f s\n",
              after, ratio, ratio <= 1.5 ? "met" : "missed", Since(run.t0, run.t1));
  long agentPeak = run.watch.agentPeakKiB;
  std::printf("  peak memory: agent submit %.1f MiB, relay serve %.1f MiB; cpu time: agent "
              "%.2f s, relay %.2f s\n",
              agentPeak / 1024.0, run.relayPeak / 1024.0, CpuSeconds(agent), CpuSeconds(relay));
  std::optional<Clock::time_point> end = run.t1;
  auto spooled = EventTime(run.dir + "/relay.jsonl", "spooled");
  std::printf("  where the time goes (seen from outside, 5 ms polling):\n");
  PrintStage("relay flushes the rest of the spool", run.watch.spoolLastGrowth, spooled);
  PrintStage("extract, verify, upload parts, complete, answer", spooled, end);
}

// One sequence item of about `size` bytes through the whole path. Returns
// false when the run itself failed.
bool RunSize(const std::string& base, const std::string& bin, uint64_t size, double shaSpeed,
             bool saas) {
  int frames = static_cast<int>(std::max<uint64_t>(1, (size + kFrameTarget / 2) / kFrameTarget));
  uint64_t frameSize = size / frames;
  // The upload body adds the manifest and the zip headers to the frames; a
  // body over the Relay's limit is refused, so the frames leave room for them.
  uint64_t overhead = 512 * static_cast<uint64_t>(frames) + (64 << 10);
  bool trimmed = frameSize * frames + overhead > kBodyLimit;
  if (trimmed) frameSize = (kBodyLimit - overhead) / frames;
  uint64_t bytes = frameSize * frames;
  std::printf("\n== %s: %d frames of %s%s ==\n", FormatSize(bytes).c_str(), frames,
              FormatSize(frameSize).c_str(),
              trimmed ? " (trimmed to fit the Relay's 10 GiB body limit with its headers)" : "");
  if (!EnoughSpace(base, bytes)) {
    std::printf("  skipped: not enough free space in %s for frames, spool and archive\n",
                base.c_str());
    return true;
  }
  std::string dir = base + "/batch-path-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return false;
  }
  std::string root = dir + "/frames";
  ::mkdir(root.c_str(), 0700);
  bool ok = false;
  Upstream up;
  std::optional<ChildProcess> relay, agent;
  do {
    if (!MakeFrames(root, frames, frameSize)) {
      std::fprintf(stderr, "cannot write frames in %s\n", root.c_str());
      break;
    }
    // Read the frames once so the hash pass and the run both start warm.
    HashPass(root, frames);
    double L = HashPass(root, frames);
    double W = DurableWrite(dir, bytes);
    if (L < 0 || W < 0) {
      std::fprintf(stderr, "reference passes failed\n");
      break;
    }

    WriteText(dir + "/agent.token", platform::RandomHex(32));
    WriteText(dir + "/relay.token", platform::RandomHex(32));
    WriteText(dir + "/batch.json",
              "{\"batch_id\":\"bench\",\"project_id\":\"bench\",\"workload\":\"bench\","
              "\"items\":[{\"item_id\":\"seq\",\"root_id\":\"frames\","
              "\"pattern\":\"frame_%05d.exr\",\"start\":1,\"end\":" +
                  std::to_string(frames) + "}]}");
    if (!StartUpstream(up, saas, bin, dir)) {
      std::fprintf(stderr, "the upstream did not start\n");
      break;
    }
    if (saas && (up.U = UploadPass(up, root, frames, frameSize)) < 0) {
      std::fprintf(stderr, "reference upload failed\n");
      break;
    }
    std::vector<std::string> relayArgs = {
        "relay", "serve", "--agent-token-file", dir + "/agent.token", "--relay-id",
        "relay-bench", "--spool", dir + "/spool", "--evidence", dir + "/relay.jsonl",
        "--ignore-environment-proxy"};
    relayArgs.insert(relayArgs.end(), up.relayArgs.begin(), up.relayArgs.end());
    if (saas) ::setenv("SSL_CERT_FILE", up.caFile.c_str(), 1);  // the Relay's trust
    std::string relayURL = StartServer(relay, bin, relayArgs, dir, "relay");
    if (relayURL.empty()) {
      std::fprintf(stderr, "relay serve did not start\n");
      break;
    }

    Watch watch;
    std::atomic<bool> done{false};
    std::atomic<pid_t> agentPid{0};
    std::thread monitor([&] {
      off_t spoolSize = -1, uploadSize = -1;
      while (!done.load()) {
        if (pid_t pid = agentPid.load(); pid > 0) {
          watch.agentPeakKiB = std::max(watch.agentPeakKiB, bench::ProcStatus(pid, "VmHWM"));
        }
        Poll(dir + "/spool", "transfer-", watch.spoolCreated, watch.spoolLastGrowth, spoolSize);
        Poll(dir + "/proof/objects", "upload-", watch.uploadCreated, watch.uploadLastGrowth,
             uploadSize);
        ::usleep(5000);
      }
    });
    auto t0 = Clock::now();
    agent.emplace(Start(bin,
                        {"agent", "submit", "--batch", dir + "/batch.json", "--relay-url",
                         relayURL, "--token-file", dir + "/agent.token", "--agent-id",
                         "agent-bench", "--evidence-dir", dir + "/agent", "--result",
                         dir + "/result.json", "--ignore-environment-proxy", "--root",
                         "frames=" + root},
                        dir + "/agent.out", dir + "/agent.err"));
    agentPid = agent->pid();
    std::optional<int> agentStatus = agent->Wait(std::chrono::hours(1));
    auto t1 = Clock::now();
    done = true;
    monitor.join();
    Run run{t0, t1, watch, L, W, bytes, shaSpeed, dir};
    run.relayPeak = bench::ProcStatus(relay->pid(), "VmHWM");
    if (up.proof) run.proofPeak = bench::ProcStatus(up.proof->pid(), "VmHWM");
    relay->Stop();
    if (up.proof) up.proof->Stop();
    if (agentStatus != 0) {
      auto err = platform::os::ReadFile(dir + "/agent.err");
      auto out = platform::os::ReadFile(dir + "/agent.out");
      std::fprintf(stderr, "agent submit failed: %s%s\n", err ? err->c_str() : "",
                   out ? out->c_str() : "");
      break;
    }
    if (saas) {
      ReportSaaS(run, up, *agent, *relay);
    } else {
      ReportProof(run, *agent, *relay, *up.proof);
    }
    ok = true;
  } while (false);
  if (relay) relay->Stop();
  if (auto s = platform::os::RemoveAll(dir); !s) {
    std::fprintf(stderr, "cleanup of %s failed: %s\n", dir.c_str(), s.error().message().c_str());
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = platform::os::Getenv("TMPDIR").value_or("/tmp");
  std::string self(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string bin = self.substr(0, self.rfind('/') + 1) + "tarnoval-edge";
  std::vector<uint64_t> sizes;
  bool saas = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--saas") {
      saas = true;
    } else if ((a == "--dir" || a == "--bin") && i + 1 < argc) {
      (a == "--dir" ? base : bin) = argv[++i];
    } else if (auto size = ParseSize(a)) {
      sizes.push_back(*size);
    } else {
      std::fprintf(stderr, "usage: %s [--saas] [--dir folder] [--bin tarnoval-edge] [size[K|M|G] ...]\n",
                   argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {kGiB, 10 * kGiB};
  if (::access(bin.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "program not found: %s\n", bin.c_str());
    return 1;
  }
  double sha = ShaSpeed();
  std::printf("batch path on loopback: agent submit -> relay serve -> %s (%s)\n",
              saas ? "SaaS job API and HTTPS storage" : "proof serve", bin.c_str());
  bool ok = true;
  for (uint64_t size : sizes) ok = RunSize(base, bin, size, sha, saas) && ok;
  return ok ? 0 : 1;
}

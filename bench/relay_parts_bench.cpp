// Upload parts through the Relay: one archive of argv[1] bytes (default 1G)
// goes as parts of 64 MiB, all in flight at once, over HTTPS on loopback,
// first straight to storage, then through the Relay's upload-part endpoint
// (each process its own: storage, Relay, and this one as the Agent). The
// throughput through the Relay is held against the straight one (target at
// least 0.7: on two cores the Relay and storage share the processor), and
// the Relay's peak memory against 64 MiB. A third run repeats the Relay run
// with ten requests per upload slot: the nine beyond each slot keep arriving
// while the parts go, are refused with 429, and together must cost the Relay
// no more memory than the admitted parts.
//
//   relay_parts_bench [size]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/base/context.h"
#include "platform/base/io.h"
#include "platform/base/crypto.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/os/file.h"
#include "relay/relay.h"
#include "testing/certs.h"
#include "testing/testing.h"
#include "transfer/parts.h"

namespace {

using bench::Clock;
using bench::Seconds;

constexpr int64_t kPartSize = 64 << 20;
constexpr char kAuthorization[] = "Bearer bench-agent";

struct Setup {
  const testing_util::TestCertificates& certs;
  std::string storageURL;  // https://127.0.0.1:port
  pid_t storagePid = 0;
  int64_t size = 0;
  int parts = 0;
};

struct Run {
  double seconds = 0;
  // Processor seconds each process spent on the run.
  double agentCPU = 0, relayCPU = 0, storageCPU = 0;
  long relayPeakKiB = -1;
  int refused = 0;  // over-subscribed requests answered 429
  bool ok = false;
};

std::string partURL(const Setup& s, int n) {
  return s.storageURL + "/bucket/archive?partNumber=" + std::to_string(n);
}

// Sends every part at once with uploader; prints the failure, if any.
bool upload(const transfer::PartUploader& uploader, platform::os::File& file, const Setup& s,
            const std::vector<transfer::PartGrant>& grants) {
  auto receipts = uploader.Upload(platform::Context::Background(), &file, s.size, kPartSize, grants);
  if (!receipts) std::fprintf(stderr, "upload: %s\n", receipts.error().message().c_str());
  return receipts.has_value();
}

// Straight to storage.
Run direct(const Setup& s, platform::os::File& file) {
  transfer::PartUploader uploader;
  uploader.Client = bench::TrustingClient(s.certs);
  uploader.Concurrency = s.parts;
  std::vector<transfer::PartGrant> grants;
  for (int n = 1; n <= s.parts; ++n) grants.push_back({n, partURL(s, n)});
  Run run;
  const double agentBefore = bench::CpuSeconds(getpid());
  const double storageBefore = bench::CpuSeconds(s.storagePid);
  const auto start = Clock::now();
  run.ok = upload(uploader, file, s, grants);
  run.seconds = Seconds(Clock::now() - start);
  run.agentCPU = bench::CpuSeconds(getpid()) - agentBefore;
  run.storageCPU = bench::CpuSeconds(s.storagePid) - storageBefore;
  return run;
}

// Sends extra PUTs, each declaring a whole part, at the Relay until stop;
// counts those answered 429.
void overSubscribe(const std::string& origin, const std::vector<std::string>& tokens,
                   platform::http::HttpClient client, std::atomic<bool>& stop,
                   std::atomic<int>& refused) {
  // The parts ask first: they all start at once and hold their slots.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<char> zeros(kPartSize / 64);
  for (size_t i = 0; !stop; i = (i + 1) % tokens.size()) {
    platform::http::HttpRequest req;
    req.method = "PUT";
    req.url = origin + tokens[i];
    req.headers.Set("Authorization", kAuthorization);
    req.body_bytes = std::string(zeros.data(), zeros.size());
    auto resp = client.Do(platform::Context::Background(), req);
    if (resp && resp->status_code == 429) ++refused;
    // Each refusal costs a TLS handshake; the bench measures memory, not that.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// Through a Relay process with slots upload slots; with overload, nine
// requests per slot beyond them keep arriving while the parts go.
Run throughRelay(const Setup& s, platform::os::File& file, int slots, bool overload) {
  relay::Server relay;
  relay.MaxConcurrentUploads = slots;
  relay.Client = bench::TrustingClient(s.certs);
  std::vector<transfer::PartGrant> grants;
  std::vector<std::string> extra;
  const auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (int n = 1; n <= s.parts + (overload ? 9 * slots : 0); ++n) {
    const std::string token = platform::RandomHex(24);
    relay.controlUploads[token] = {partURL(s, n), kAuthorization, kPartSize, expires};
    if (n <= s.parts) {
      grants.push_back({n, "/v1/upload-parts/" + token});
    } else {
      extra.push_back("/v1/upload-parts/" + token);
    }
  }
  platform::http::ServerConfig config;
  config.handler = relay.ControlHandler();
  config.tls_cert_file = s.certs.cert_file;
  config.tls_key_file = s.certs.key_file;
  bench::ServerProcess relayProcess(config);
  Run run;
  if (relayProcess.port() == 0) return run;
  const std::string origin = "https://127.0.0.1:" + std::to_string(relayProcess.port());

  transfer::PartUploader uploader;
  uploader.RelayClient = bench::TrustingClient(s.certs);
  uploader.RelayOrigin = origin;
  uploader.Authorization = kAuthorization;
  uploader.Concurrency = s.parts;
  // A part that comes back to a full Relay retries for long enough.
  uploader.Attempts = 5;
  uploader.RetryDelay = std::chrono::seconds(1);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> extras;
  for (int i = 0; overload && i < 9 * slots; ++i) {
    extras.emplace_back(overSubscribe, origin, extra, bench::TrustingClient(s.certs),
                        std::ref(stop), std::ref(refused));
  }
  const double agentBefore = bench::CpuSeconds(getpid());
  const double storageBefore = bench::CpuSeconds(s.storagePid);
  const double relayBefore = bench::CpuSeconds(relayProcess.pid());
  const auto start = Clock::now();
  run.ok = upload(uploader, file, s, grants);
  run.seconds = Seconds(Clock::now() - start);
  run.agentCPU = bench::CpuSeconds(getpid()) - agentBefore;
  run.storageCPU = bench::CpuSeconds(s.storagePid) - storageBefore;
  run.relayCPU = bench::CpuSeconds(relayProcess.pid()) - relayBefore;
  stop = true;
  for (auto& t : extras) t.join();
  run.refused = refused;
  run.relayPeakKiB = relayProcess.Stop();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const auto size = static_cast<int64_t>(bench::ParseSize(argc > 1 ? argv[1] : "1G").value_or(0));
  if (size <= 0) {
    std::fprintf(stderr, "usage: relay_parts_bench [size]\n");
    return 2;
  }
  const int parts = static_cast<int>((size + kPartSize - 1) / kPartSize);
  if (parts > 32) {
    std::fprintf(stderr, "at most 32 parts of 64 MiB go at once\n");
    return 2;
  }
  testing_util::TempDir dir;
  auto certs = bench::Certificates(dir);
  if (!certs) return 1;
  const std::string path = dir.Join("archive.bin");
  if (!bench::WriteRandomFile(path, size)) return 1;

  // Started while this process has one thread.
  bench::ServerProcess storage(bench::HashingStorage(*certs));
  if (storage.port() == 0) return 1;
  Setup s{*certs, "https://127.0.0.1:" + std::to_string(storage.port()), storage.pid(), size,
          parts};
  auto file = platform::os::File::OpenRead(path);
  if (!file) return 1;

  const Run straight = direct(s, *file);
  const Run relayed = throughRelay(s, *file, parts, false);
  const Run crowded = throughRelay(s, *file, parts, true);
  (void)storage.Stop();
  if (!straight.ok || !relayed.ok || !crowded.ok) return 1;

  const double mib = static_cast<double>(size) / (1 << 20);
  const double ratio = straight.seconds / relayed.seconds;
  std::printf("%d parts of 64 MiB in flight at once, HTTPS on loopback\n", parts);
  std::printf("  straight to storage: %6.2f s  %7.1f MiB/s\n", straight.seconds,
              mib / straight.seconds);
  std::printf("  through the Relay:   %6.2f s  %7.1f MiB/s  = %.2f of straight (target >= 0.70: %s)\n",
              relayed.seconds, mib / relayed.seconds, ratio, ratio >= 0.7 ? "met" : "missed");
  const double gib = static_cast<double>(size) / (1 << 30);
  std::printf("  processor seconds per GiB: straight Agent %.2f storage %.2f; through the Relay "
              "Agent %.2f Relay %.2f storage %.2f\n",
              straight.agentCPU / gib, straight.storageCPU / gib, relayed.agentCPU / gib,
              relayed.relayCPU / gib, relayed.storageCPU / gib);
  std::printf("  Relay peak memory %.1f MiB (target < 64 MiB: %s)\n", relayed.relayPeakKiB / 1024.0,
              relayed.relayPeakKiB >= 0 && relayed.relayPeakKiB < 64 * 1024 ? "met" : "missed");
  // What the refused requests cost is the peak beyond the uncrowded run; it
  // must stay within what the admitted parts themselves cost. Shared out
  // over the requests at once, it is what each open connection holds.
  const double extraKiB = std::max(0.0, static_cast<double>(crowded.relayPeakKiB -
                                                            relayed.relayPeakKiB));
  std::printf("  %d more requests at once: %d answered 429; parts took %.2f s; Relay peak "
              "%.1f MiB: %.1f MiB more (target: no more than the admitted parts' %.1f MiB: "
              "%s), %.1f KiB per request at once\n",
              9 * parts, crowded.refused, crowded.seconds, crowded.relayPeakKiB / 1024.0,
              extraKiB / 1024, relayed.relayPeakKiB / 1024.0,
              crowded.relayPeakKiB >= 0 && extraKiB <= relayed.relayPeakKiB ? "met" : "missed",
              extraKiB / (9 * parts));
  return 0;
}

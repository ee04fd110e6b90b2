// Upload parts through the gateway: one archive of argv[1] bytes (default 1G)
// goes as 16 parts, all in flight at once, on loopback, first straight to
// HTTPS storage, then through a gateway process (its control listener over
// TLS and its HTTP/3 listener on the same port) over HTTP/3, over HTTPS with
// HTTP/1.1 and over HTTP/2. For each: throughput as a ratio to straight, the
// processor seconds per GiB of the gateway and of this process (the Agent's
// part uploader), and the peak memory of each. Targets: HTTP/3 at least 0.5
// of HTTPS (HTTP/1.1), the gateway under 64 MiB with 16 parts in flight.
//
//   gateway_bench [size]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "platform/base/context.h"
#include "platform/base/crypto.h"
#include "platform/http/client.h"
#include "platform/http/h3/client.h"
#include "platform/os/file.h"
#include "relay/relay.h"
#include "testing/certs.h"
#include "testing/testing.h"
#include "transfer/parts.h"

namespace {

using bench::Clock;
using bench::Seconds;

constexpr int kParts = 16;
constexpr char kAuthorization[] = "Bearer bench-agent";

platform::http::HttpClient quicClient(const testing_util::TestCertificates& certs) {
  auto options = platform::http::h3::DefaultHttp3Options();
  options.ca_file = certs.ca_file;
  options.ca_dir.clear();
  return platform::http::HttpClient(platform::http::h3::NewHttp3Transport(options),
                                    platform::http::HttpDuration(0), false);
}

struct Run {
  const char* name;
  double seconds = 0;
  double gatewayCPU = 0, agentCPU = 0;
  long gatewayPeakKiB = -1, agentPeakKiB = -1;
  bool ok = false;
};

// Sends every part at once with uploader, measuring this process and the
// gateway (pid 0: none) around it.
Run measure(const char* name, const transfer::PartUploader& uploader, platform::os::File& file,
            int64_t size, int64_t partSize, const std::vector<transfer::PartGrant>& grants,
            pid_t gateway) {
  Run run{name};
  bench::ResetPeak(getpid());
  if (gateway) bench::ResetPeak(gateway);
  const double agentBefore = bench::CpuSeconds(getpid());
  const double gatewayBefore = gateway ? bench::CpuSeconds(gateway) : 0;
  const auto start = Clock::now();
  auto receipts = uploader.Upload(platform::Context::Background(), &file, size, partSize, grants);
  run.seconds = Seconds(Clock::now() - start);
  run.agentCPU = bench::CpuSeconds(getpid()) - agentBefore;
  run.agentPeakKiB = bench::ProcStatus(getpid(), "VmHWM");
  if (gateway) {
    run.gatewayCPU = bench::CpuSeconds(gateway) - gatewayBefore;
    run.gatewayPeakKiB = bench::ProcStatus(gateway, "VmHWM");
  }
  if (!receipts) std::fprintf(stderr, "%s: %s\n", name, receipts.error().message().c_str());
  run.ok = receipts.has_value() && receipts->size() == grants.size();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const auto size = static_cast<int64_t>(bench::ParseSize(argc > 1 ? argv[1] : "1G").value_or(0));
  if (size < kParts) {
    std::fprintf(stderr, "usage: gateway_bench [size]\n");
    return 2;
  }
  const int64_t partSize = (size + kParts - 1) / kParts;
  testing_util::TempDir dir;
  auto certs = bench::Certificates(dir);
  if (!certs) return 1;
  const std::string path = dir.Join("archive.bin");
  if (!bench::WriteRandomFile(path, size)) return 1;
  auto file = platform::os::File::OpenRead(path);
  if (!file) return 1;

  // Both servers start while this process has one thread.
  bench::ServerProcess storage(bench::HashingStorage(*certs));
  if (storage.port() == 0) return 1;
  const std::string storageURL = "https://127.0.0.1:" + std::to_string(storage.port());
  auto partURL = [&](int n) {
    return storageURL + "/bucket/archive?partNumber=" + std::to_string(n);
  };

  // One set of tokens per run through the gateway, each granting one part.
  constexpr int kGatewayRuns = 3;
  relay::Server relay;
  relay.MaxConcurrentUploads = kParts;
  relay.Client = bench::TrustingClient(*certs);
  std::vector<std::vector<transfer::PartGrant>> gatewayGrants(kGatewayRuns);
  const auto expires = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (auto& grants : gatewayGrants) {
    for (int n = 1; n <= kParts; ++n) {
      const std::string token = platform::RandomHex(24);
      relay.controlUploads[token] = {partURL(n), kAuthorization, partSize, expires};
      grants.push_back({n, std::string(transfer::kRelayPartPrefix) + token});
    }
  }
  platform::http::ServerConfig tcp;
  tcp.handler = relay.ControlHandler();
  tcp.tls_cert_file = certs->cert_file;
  tcp.tls_key_file = certs->key_file;
  platform::http::h3::ServerConfig quic;
  quic.handler = relay.UploadPartHandler();
  quic.tls_cert_file = certs->cert_file;
  quic.tls_key_file = certs->key_file;
  quic.max_streams = kParts;
  bench::ServerProcess gateway(tcp, quic);
  if (gateway.port() == 0) return 1;
  const std::string origin = "https://127.0.0.1:" + std::to_string(gateway.port());

  std::vector<Run> runs;
  {
    transfer::PartUploader uploader;
    uploader.Client = bench::TrustingClient(*certs);
    uploader.Concurrency = kParts;
    std::vector<transfer::PartGrant> grants;
    for (int n = 1; n <= kParts; ++n) grants.push_back({n, partURL(n)});
    runs.push_back(measure("straight to storage", uploader, *file, size, partSize, grants, 0));
  }
  const char* names[kGatewayRuns] = {"gateway, HTTP/3", "gateway, HTTP/1.1", "gateway, HTTP/2"};
  for (int i = 0; i < kGatewayRuns; ++i) {
    transfer::PartUploader uploader;
    uploader.RelayClient = i == 0 ? quicClient(*certs) : bench::TrustingClient(*certs, i == 2);
    uploader.RelayOrigin = origin;
    uploader.Authorization = kAuthorization;
    uploader.Concurrency = kParts;
    runs.push_back(measure(names[i], uploader, *file, size, partSize, gatewayGrants[i],
                           gateway.pid()));
  }
  (void)gateway.Stop();
  (void)storage.Stop();
  for (const Run& r : runs) {
    if (!r.ok) return 1;
  }

  const double gib = static_cast<double>(size) / (1 << 30);
  const double straight = runs[0].seconds;
  std::printf("%d parts of %.1f MiB in flight at once, on loopback\n", kParts,
              static_cast<double>(partSize) / (1 << 20));
  for (const Run& r : runs) {
    std::printf("  %-20s %6.2f s  %7.1f MiB/s  %.2f of straight  cpu/GiB: agent %.2f s",
                r.name, r.seconds, gib * 1024 / r.seconds, straight / r.seconds,
                r.agentCPU / gib);
    if (&r != &runs[0]) {
      std::printf(", gateway %.2f s", r.gatewayCPU / gib);
    }
    std::printf("  peak: agent %.1f MiB", r.agentPeakKiB / 1024.0);
    if (&r != &runs[0]) std::printf(", gateway %.1f MiB", r.gatewayPeakKiB / 1024.0);
    std::printf("\n");
  }
  const double h3 = runs[2].seconds / runs[1].seconds;
  long gatewayPeak = 0;
  for (size_t i = 1; i < runs.size(); ++i) {
    gatewayPeak = std::max(gatewayPeak, runs[i].gatewayPeakKiB);
  }
  std::printf("  HTTP/3 throughput %.2f of HTTPS (target >= 0.50: %s)\n", h3,
              h3 >= 0.5 ? "met" : "missed");
  std::printf("  gateway peak memory %.1f MiB (target < 64 MiB: %s)\n", gatewayPeak / 1024.0,
              gatewayPeak >= 0 && gatewayPeak < 64 * 1024 ? "met" : "missed");
  return 0;
}

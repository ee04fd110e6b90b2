// One submission task end to end: an `agent run` process against the
// stand-in control plane takes a task for a sequence of argv[1] bytes
// (default 1G) in 100 frames, fingerprints it, packs it and uploads it in
// 64 MiB parts to HTTPS storage on loopback (a server process that hashes
// each part), with 4 and then 16 parts in flight. The time from the poll
// that handed out the task to its complete call is held against 2 L + the
// time `curl -T` takes to PUT an archive of the same size to the same
// storage, L being one single-core SHA-256 pass over the frames (target at
// most 1.3); the Agent's peak memory against 64 MiB.
//
//   submission_task_bench [size]
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_util.h"
#include "platform/base/clock.h"
#include "testing/certs.h"
#include "testing/fake_control_plane.h"
#include "testing/testing.h"

namespace {

using bench::Clock;
using bench::Seconds;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kFrames = 100;
constexpr int64_t kPartSize = 64 << 20;

json task(const std::string& item, const std::string& digest) {
  json t = {{"request_id", "req-" + item}, {"draft_id", "draft-1"},
            {"item_id", item},             {"root_id", "plates"},
            {"pattern", "shot_%04d.exr"},  {"start", 1001},
            {"end", 1000 + kFrames},
            {"expires_at", platform::FormatRFC3339(std::chrono::system_clock::now() + 1h)}};
  if (!digest.empty()) t["manifest_digest"] = digest;
  return t;
}

struct Run {
  double seconds = -1;
  long agentPeakKiB = -1;
  int64_t archiveBytes = 0;
};

// Validates the sequence (for its digest), then times one submission task
// with concurrency parts in flight.
Run submit(const testing_util::TempDir& dir, const testing_util::TestCertificates& certs,
           const std::string& storageURL, int concurrency) {
  testing_util::FakeControlPlane cp;
  cp.OnPrepare([&](const json& body) {
    const int64_t total = body.value("total_bytes", int64_t{0});
    json parts = json::array();
    for (int64_t n = 1; (n - 1) * kPartSize < total; ++n) {
      parts.push_back({{"part_number", n},
                       {"url", storageURL + "/bucket/archive?partNumber=" + std::to_string(n)}});
    }
    json grant = {{"transfer_grant",
                   {{"fields",
                     {{"upload_id", "up-1"}, {"part_size_bytes", kPartSize}, {"parts", parts}}}}}};
    return testing_util::FakeControlPlane::Answer{200, grant.dump()};
  });
  const std::string state = dir.Join("state-" + std::to_string(concurrency));
  testing_util::ChildOptions options;
  options.err = testing_util::Stream::File(dir.Join("agent.err"));
  options.env = {{"SSL_CERT_FILE", certs.ca_file}};
  auto agent = testing_util::StartProgram(
      {"agent", "run", "--url", cp.url(), "--token-file", dir.Write("token", "bench-agent\n"),
       "--state-dir", state, "--root", "plates=" + dir.Join("plates"), "--upload-concurrency",
       std::to_string(concurrency)},
      options);
  Run run;
  cp.AddValidation(task("item-1", ""));
  if (!cp.WaitForCalls("/validations/draft-1/item-1", 1, 120s)) return run;
  const std::string digest = cp.Calls("/validations/draft-1/item-1")[0].body.value(
      "manifest_digest", "");
  const auto added = Clock::now();
  cp.AddSubmission(task("item-1", digest));
  if (!cp.WaitForCalls("/submissions/draft-1/item-1/complete", 1, 600s)) return run;
  run.agentPeakKiB = bench::ProcStatus(agent.pid(), "VmHWM");
  const auto done = cp.Calls("/submissions/draft-1/item-1/complete")[0].at;
  for (const auto& poll : cp.Calls("/submissions/poll")) {
    if (poll.at >= added) {
      run.seconds = Seconds(done - poll.at);
      break;
    }
  }
  run.archiveBytes = cp.Calls("/prepare")[0].body.value("total_bytes", int64_t{0});
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const auto size = static_cast<int64_t>(bench::ParseSize(argc > 1 ? argv[1] : "1G").value_or(0));
  if (size < kFrames) {
    std::fprintf(stderr, "usage: submission_task_bench [size]\n");
    return 2;
  }
  testing_util::TempDir dir;
  auto certs = bench::Certificates(dir);
  if (!certs) return 1;
  std::vector<std::string> frames;
  (void)dir.MakeDir("plates");
  for (int f = 1001; f <= 1000 + kFrames; ++f) {
    char name[40];
    std::snprintf(name, sizeof name, "plates/shot_%04d.exr", f);
    frames.push_back(dir.Join(name));
    if (!bench::WriteRandomFile(frames.back(), size / kFrames, static_cast<uint64_t>(f) << 32)) {
      return 1;
    }
  }

  // Started while this process has one thread.
  bench::ServerProcess storage(bench::HashingStorage(*certs));
  if (storage.port() == 0) return 1;
  const std::string storageURL = "https://127.0.0.1:" + std::to_string(storage.port());

  (void)bench::HashPass(frames);  // warms the page cache
  const double L = bench::HashPass(frames);
  std::vector<std::pair<int, Run>> runs;
  for (int concurrency : {4, 16}) {
    runs.emplace_back(concurrency, submit(dir, *certs, storageURL, concurrency));
    if (runs.back().second.seconds < 0) {
      std::fprintf(stderr, "the submission did not complete:\n%s\n",
                   testing_util::ReadAll(dir.Join("agent.err")).c_str());
      return 1;
    }
  }
  // The same bytes as one PUT by curl, to the same storage.
  const std::string archive = dir.Join("archive.bin");
  if (!bench::WriteRandomFile(archive, runs[0].second.archiveBytes)) return 1;
  const auto start = Clock::now();
  auto curl = testing_util::RunShell("curl -sS -o /dev/null --cacert " + certs->ca_file + " -T " +
                                     archive + " " + storageURL + "/bucket/archive", 600s);
  const double W = Seconds(Clock::now() - start);
  (void)storage.Stop();
  if (curl.status != 0) {
    std::fprintf(stderr, "curl -T failed\n");
    return 1;
  }

  const double target = 2 * L + W;
  std::printf("one submission task, %d frames, %.1f MiB archive in 64 MiB parts, HTTPS on "
              "loopback\n",
              kFrames, static_cast<double>(runs[0].second.archiveBytes) / (1 << 20));
  std::printf("  L (one SHA-256 pass over the frames, one core) %.2f s; curl -T %.2f s; "
              "2 L + curl = %.2f s\n",
              L, W, target);
  for (const auto& [concurrency, run] : runs) {
    const double ratio = run.seconds / target;
    std::printf("  %2d parts in flight: %6.2f s = %.2f of 2 L + curl (target <= 1.30: %s); "
                "Agent peak %.1f MiB (target < 64 MiB: %s)\n",
                concurrency, run.seconds, ratio, ratio <= 1.3 ? "met" : "missed",
                run.agentPeakKiB / 1024.0,
                run.agentPeakKiB >= 0 && run.agentPeakKiB < 64 * 1024 ? "met" : "missed");
  }
  return 0;
}

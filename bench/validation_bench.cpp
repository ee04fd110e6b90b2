// Validation throughput with the page cache warm: the Agent's validation of
// 10,000 frames of 64 KiB and of 100 frames of 10 MiB, each against
// coreutils sha256sum over the same files in the same run, and against
// single-core SHA-256 times the cores for the large frames. Peak memory is
// the process's high-water mark over the validation alone.
//
//   validation_bench [rounds]   (best of rounds, default 3)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "agent/validation.h"
#include "bench_util.h"
#include "platform/base/parallel.h"
#include "testing/testing.h"

namespace {

using bench::Clock;
using bench::Seconds;

// One set of frames to validate, named shot_0001.exr onward; small is 10,000 × 64 KiB = 625 MiB
// and large is 100 × 10 MiB = 1000 MiB.
struct Set {
  const char* name;
  int frames;
  int64_t frame_size;
};

// Runs run the given number of times and keeps the shortest wall time. Any run that returns false
// ends it with -1, which main treats as failure.
double BestOf(int rounds, const std::function<bool()>& run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    if (!run()) return -1;
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // A round count that is zero, negative or not a number (atoi gives 0) still runs one round, so
  // BestOf always replaces its 1e300 start.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const size_t cores = platform::DefaultParallelism();
  const double sha_rate = bench::Sha256Rate();
  std::printf("cores %zu, sha256 one core %.1f MB/s\n", cores, sha_rate / 1e6);
  int failed = 0;
  for (const Set& set : {Set{"small", 10000, 64 << 10}, Set{"large", 100, 10 << 20}}) {
    testing_util::TempDir dir;
    const std::string root = dir.Join("plates");
    testing_util::RunShell("mkdir -p " + root);
    for (int f = 1; f <= set.frames; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "/shot_%04d.exr", f);
      if (!bench::WriteRandomFile(root + name, set.frame_size, static_cast<uint64_t>(f) << 32)) {
        std::fprintf(stderr, "cannot write frames in %s\n", root.c_str());
        return 1;
      }
    }
    // Computed in double for the rate division, e.g. small: 10,000 × 65,536 = 655,360,000 bytes.
    const double bytes = static_cast<double>(set.frames) * static_cast<double>(set.frame_size);
    agent::workTask task;
    task.root_id = "plates";
    task.pattern = "shot_%04d.exr";
    task.start = 1;
    task.end = set.frames;
    const roots::Grants grants = {{"plates", root}};

    // xargs may split the list over several sha256sum processes; their output is discarded, so
    // only the hashing time counts.
    const std::string sum = "cd " + root + " && find . -name 'shot_*' -print0 | xargs -0 sha256sum >/dev/null";
    testing_util::RunShell(sum);  // the page cache is warm from here on
    double coreutils = BestOf(rounds, [&] { return testing_util::RunShell(sum).status == 0; });
    // The mark is reset after the frames are written and hashed by sha256sum, so peak covers the
    // validation rounds alone.
    bench::ResetPeak(getpid());
    const long before = bench::ProcStatus(getpid(), "VmHWM");
    double agent = BestOf(rounds, [&] {
      // A round counts only if the whole sequence validates to the "ready" state.
      return agent::validateSequence(platform::Context::Background(), grants, task).state == "ready";
    });
    const long peak = bench::ProcStatus(getpid(), "VmHWM");
    if (agent < 0 || coreutils < 0) {
      std::fprintf(stderr, "%s: validation or sha256sum failed\n", set.name);
      return 1;
    }

    const double rate = bytes / agent;
    std::printf("%s: %d frames of %lld KiB\n", set.name, set.frames,
                static_cast<long long>(set.frame_size >> 10));
    std::printf("  agent validation  %8.1f MB/s\n", rate / 1e6);
    // A ratio of times: 2.00 means the Agent took half as long as sha256sum.
    std::printf("  sha256sum         %8.1f MB/s  (agent %.2f x)\n", bytes / coreutils / 1e6,
                coreutils / agent);
    bool ok;
    // For large frames the target is hashing speed, e.g. 4 cores at 500 MB/s gives 0.8 × 4 × 500 =
    // 1600 MB/s.
    if (set.frame_size >= (10 << 20)) {
      const double target = 0.8 * static_cast<double>(cores) * sha_rate;
      ok = rate >= target;
      std::printf("  target: >= 0.8 x cores x sha256 = %.1f MB/s: %s\n", target / 1e6,
                  ok ? "met" : "MISSED");
    } else {
      ok = coreutils / agent >= 2.0;
      std::printf("  target: >= 2 x sha256sum: %s\n", ok ? "met" : "MISSED");
    }
    // 32 MiB plus 1 MiB per core, in KiB, e.g. 8 cores gives 32768 + 8192 = 40960 KiB.
    const long limit = (32 << 10) + static_cast<long>(cores) * (1 << 10);
    std::printf("  peak memory %ld KiB (was %ld before), target < %ld KiB: %s\n", peak, before,
                limit, peak < limit ? "met" : "MISSED");
    // Both sets always run; a set fails if either its speed or its memory target is missed.
    failed += ok && peak < limit ? 0 : 1;
  }
  // Exit code 3 marks a missed target, as distinct from 1 for a setup or run failure.
  return failed == 0 ? 0 : 3;
}

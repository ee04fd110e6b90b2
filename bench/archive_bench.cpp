// Sequence archive throughput: resolving a sequence (read + SHA-256 per
// frame) and writing its archive (read + CRC-32) into a discarding sink,
// each as a ratio to single-core SHA-256 speed measured in the same run, and
// the peak resident memory.
//
// Usage: archive_bench [folder for the frames, default $TMPDIR or /tmp]

#include <stdlib.h>
#include <sys/resource.h>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "platform/base/crypto.h"
#include "platform/os/file.h"
#include "platform/base/io.h"
#include "platform/os/env.h"
#include "roots/resolve.h"
#include "transfer/archive.h"

namespace {

// With 10 MiB frames each measured pass reads 100 x 10,485,760 = 1,048,576,000 bytes.
constexpr int kFrames = 100;
constexpr size_t kFrameSize = 10 << 20;
constexpr int kRounds = 3;  // best of, on a shared machine

using bench::Seconds;

// Best throughput in bytes per second of kRounds runs of fn over bytes.
template <class Fn>
double Best(double bytes, Fn fn) {
  // Keeps the highest bytes-per-second rate of kRounds timed calls; one call returning false
  // returns 0, dropping rates already measured. E.g. 1,048,576,000 bytes in 0.5 s gives about
  // 2.1e9.
  double best = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!fn()) return 0;
    double rate = bytes / Seconds(std::chrono::steady_clock::now() - t0);
    if (rate > best) best = rate;
  }
  return best;
}

// Writes f_0000.exr to f_0099.exr in 1 MiB chunks; the names must match the pattern given to the
// resolver below. Returns false at the first file that cannot be created, written or closed.
bool MakeFrames(const std::string& dir) {
  std::vector<char> buf(1 << 20);
  for (int f = 0; f < kFrames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/f_%04d.exr", f);
    auto file = platform::os::File::Create(dir + name, 0644);
    if (!file) return false;
    for (size_t done = 0; done < kFrameSize; done += buf.size()) {
      // Seed is frame * 64 + chunk index; a frame has only 10 chunks, so no two chunks share a
      // seed.
      bench::Fill(buf, static_cast<uint64_t>(f) * 64 + done / buf.size());
      if (!file->Write(std::string_view(buf.data(), buf.size()))) return false;
    }
    if (!file->Close()) return false;
  }
  return true;
}

void Report(const char* what, double rate, double sha) {
  std::printf("%-34s %7.2f GB/s  %5.2fx SHA-256\n", what, rate / 1e9, rate / sha);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : platform::os::Getenv("TMPDIR").value_or("/tmp");
  std::string dir = base + "/archive-bench-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in the string's own buffer, so dir then names the created
  // folder.
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  if (!MakeFrames(dir)) {
    std::fprintf(stderr, "cannot write frames in %s\n", dir.c_str());
    (void)platform::os::RemoveAll(dir);
    return 1;
  }
  const double total = static_cast<double>(kFrames) * kFrameSize;
  std::printf("%d frames of %zu MiB in %s (page cache warm)\n", kFrames, kFrameSize >> 20,
              dir.c_str());

  // Reference speeds over an in-memory buffer, one core.
  std::vector<char> block(1 << 20);
  bench::Fill(block, 7);
  const double mem_bytes = 1024.0 * block.size();
  double sha16k = Best(mem_bytes, [&] {
    platform::Sha256 h;
    // 1024 x 64 = 65,536 updates of 16 KiB, cycling through the block's 64 slices, so the bytes
    // hashed equal mem_bytes.
    for (size_t i = 0; i < 1024 * (block.size() / 16384); ++i) {
      h.Update(std::string_view(block.data() + (i % 64) * 16384, 16384));
    }
    h.Digest();
    return true;
  });
  double sha1m = Best(mem_bytes, [&] {
    platform::Sha256 h;
    for (int i = 0; i < 1024; ++i) h.Update(std::string_view(block.data(), block.size()));
    h.Digest();
    return true;
  });
  // The CRC loop covers 2048 MiB, so the byte count passed is doubled.
  double crc = Best(mem_bytes * 2, [&] {
    uLong c = 0;
    for (int i = 0; i < 2048; ++i) {
      c = crc32_z(c, reinterpret_cast<const Bytef*>(block.data()), block.size());
    }
    // A final checksum of exactly 1 would count as a failed round and make Best report 0.
    return c != 1;
  });
  // Every ratio printed below divides by the 16 KiB SHA-256 rate.
  const double sha = sha16k;
  std::printf("%-34s %7.2f GB/s  (reference)\n", "SHA-256, 16 KiB blocks", sha16k / 1e9);
  Report("SHA-256, 1 MiB blocks", sha1m, sha);
  Report("zlib crc32_z, 1 MiB blocks", crc, sha);

  // Resolve: read and hash every frame, seal the manifest.
  roots::Grants grants{{"bench", dir}};
  model::BatchDraft draft;
  draft.batch_id = "batch-bench";
  draft.project_id = "project";
  draft.workload = "render";
  model::SequenceItem item;
  item.item_id = "shot";
  item.root_id = "bench";
  item.pattern = "f_%04d.exr";
  item.start = 0;
  item.end = kFrames - 1;
  draft.items.push_back(item);
  model::SequenceManifest manifest;
  double resolve = Best(total, [&] {
    auto m = roots::Resolve(grants, draft, item);
    if (!m) {
      std::fprintf(stderr, "resolve: %s\n", m.error().message().c_str());
      return false;
    }
    // The manifest of the last round is kept for the archive pass; if resolving fails it stays
    // default-constructed.
    manifest = std::move(*m);
    return true;
  });
  Report("roots::Resolve", resolve, sha);

  // Archive writing into a sink that discards.
  int64_t archive_bytes = 0;
  double archive = Best(total, [&] {
    platform::DiscardWriter sink;
    auto s = transfer::WriteArchive(sink, dir, manifest);
    if (!s) {
      std::fprintf(stderr, "write archive: %s\n", s.error().message().c_str());
      return false;
    }
    // Each round overwrites this, so the printed size is that of the last successful round.
    archive_bytes = sink.bytes();
    return true;
  });
  Report("transfer::WriteArchive", archive, sha);
  std::printf("%-34s %lld bytes\n", "archive size", static_cast<long long>(archive_bytes));

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
  std::printf("%-34s %7.1f MiB\n", "peak RSS", ru.ru_maxrss / 1024.0);

  // E.g. resolve at 0.9 GB/s against SHA-256 at 1.0 GB/s gives 0.9, which passes; memory is
  // compared in KiB against 32 x 1024.
  std::printf("targets: resolve >= 0.85x, archive >= 1.50x, peak RSS < 32 MiB: %s %s %s\n",
              resolve / sha >= 0.85 ? "ok" : "MISSED", archive / sha >= 1.5 ? "ok" : "MISSED",
              ru.ru_maxrss < 32 * 1024 ? "ok" : "MISSED");
  (void)platform::os::RemoveAll(dir);
  // The exit status stays 0 even when a target is missed or a pass failed.
  return 0;
}

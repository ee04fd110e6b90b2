// Throughput of the part uploader: a file of argv[1] bytes (suffixes K, M, G;
// default 1G) goes in parts of argv[2] bytes (default 64M) with argv[3] parts
// in flight (default 4) over HTTPS on loopback to a server in a child process
// that hashes each part (SHA-256) and drops it. The result is compared with
// single-core SHA-256 measured in the same run, since the server hashes
// every byte once; the uploader's peak memory shows that no part is held
// whole.
//
//   part_upload_bench [size] [part size] [concurrency]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "platform/base/context.h"
#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/os/file.h"
#include "testing/certs.h"
#include "testing/testing.h"
#include "transfer/parts.h"

namespace {

using bench::Clock;
using bench::Seconds;

}  // namespace

int main(int argc, char** argv) {
  const auto size = static_cast<int64_t>(bench::ParseSize(argc > 1 ? argv[1] : "1G").value_or(0));
  const auto part_size =
      static_cast<int64_t>(bench::ParseSize(argc > 2 ? argv[2] : "64M").value_or(0));
  if (size <= 0 || part_size <= 0) {
    std::fprintf(stderr, "usage: part_upload_bench [size] [part size] [concurrency]\n");
    return 2;
  }
  const int concurrency = argc > 3 ? std::stoi(argv[3]) : 4;

  testing_util::TempDir dir;
  auto certs = bench::Certificates(dir);
  if (!certs) return 1;
  const std::string path = dir.Join("payload.bin");
  if (!bench::WriteRandomFile(path, size)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }

  // Started while this process has one thread.
  bench::ServerProcess server(bench::HashingStorage(*certs));
  if (server.port() == 0) return 1;
  std::vector<transfer::PartGrant> grants;
  for (int64_t n = 1; (n - 1) * part_size < size; ++n) {
    grants.push_back({n, "https://127.0.0.1:" + std::to_string(server.port()) +
                             "/bucket/payload?partNumber=" + std::to_string(n)});
  }

  transfer::PartUploader uploader;
  uploader.Client = bench::TrustingClient(*certs);
  uploader.Concurrency = concurrency;
  auto file = platform::os::File::OpenRead(path);
  if (!file) return 1;

  const double sha_rate = bench::Sha256Rate();
  auto start = Clock::now();
  auto receipts = uploader.Upload(platform::Context::Background(), &*file, size, part_size, grants);
  const double seconds = Seconds(Clock::now() - start);
  const long client_peak = bench::ProcStatus(getpid(), "VmHWM");
  const long server_peak = server.Stop();
  if (!receipts) {
    std::fprintf(stderr, "upload: %s\n", receipts.error().message().c_str());
    return 1;
  }
  const double rate = static_cast<double>(size) / seconds;
  std::printf("%zu parts of %lld bytes, %d in flight\n", grants.size(),
              static_cast<long long>(part_size), concurrency);
  std::printf("sha256, one core:     %8.1f MB/s\n", sha_rate / 1e6);
  std::printf("part upload, HTTPS:   %8.1f MB/s  (%.2f of sha256)\n", rate / 1e6,
              rate / sha_rate);
  std::printf("peak memory: uploader %ld KiB, server %ld KiB\n", client_peak, server_peak);
  return 0;
}

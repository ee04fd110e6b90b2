// Upload throughput of the HTTP server: a generated body (argv[1] bytes,
// suffixes K, M, G allowed; default 10G) streams over loopback into a handler
// that hashes it (SHA-256) and writes it to disk, then flushes the file. The
// result is compared with the slower of two references measured in the same
// run: single-core SHA-256 and durable disk writes (dd conv=fdatasync). The
// server runs in a child process whose peak memory is reported.
//
//   http_upload_bench [size] [dir]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/os/file.h"
#include "testing/net.h"
#include "testing/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
// One MiB is the unit of the generated body, of the upload's send loop and of dd's block size.
constexpr size_t kBlock = 1 << 20;

using bench::Seconds;

// The body: 1 MiB blocks of a fixed pattern, each stamped with its index.
void FillBlock(std::string& block, uint64_t index) {
  // The pattern is computed only when the string is new; later calls just restamp the first 8
  // bytes, so one string serves every block cheaply.
  if (block.size() != kBlock) {
    block.resize(kBlock);
    for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  // The index goes little-endian into bytes 0 to 7: index 258 gives 0x02, 0x01 and six zeros.
  // Every block therefore differs, and the digest depends on block order.
  for (int b = 0; b < 8; ++b) block[static_cast<size_t>(b)] = static_cast<char>(index >> (8 * b));
}

// Hashes on the handler's thread while a second thread writes, so disk and
// hash overlap, as a spooling handler would do it.
void UploadHandler(const std::string& dir, platform::http::ResponseWriter& w,
                   platform::http::Request& r) {
  // This route reads the body in 1 MiB pieces and hashes it without touching disk, giving the
  // server's cost alone.
  if (r.path == "/hash") {  // the server's own cost: no disk
    platform::Sha256 hash;
    std::string buf(1 << 20, '\0');
    int64_t total = 0;
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) return platform::http::WriteError(w, n.error().message(), 400);
      if (*n == 0) break;
      hash.Update(std::string_view(buf.data(), *n));
      total += static_cast<int64_t>(*n);
    }
    (void)w.Write(hash.HexDigest() + " " + std::to_string(total));
    return;
  }
  auto file = platform::os::File::CreateTemp(dir, "upload-*");
  if (!file) return platform::http::WriteError(w, file.error().message(), 500);
  constexpr int kBuffers = 4;
  // Four 4 MiB buffers cap what the handler holds at 16 MiB whatever the body size. Each buffer is
  // at any moment free, being filled and hashed, queued in full, or being written.
  std::vector<std::string> storage(kBuffers, std::string(4 << 20, '\0'));
  std::mutex mu;
  std::condition_variable cv;
  // Queued entries pair a buffer with its valid byte count, since the final buffer is usually
  // short.
  std::deque<std::pair<std::string*, size_t>> full;
  std::deque<std::string*> free_bufs;
  for (auto& s : storage) free_bufs.push_back(&s);
  bool done = false;
  std::optional<platform::Error> write_error;
  std::thread writer([&] {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !full.empty() || done; });
      // After done the writer still drains every queued buffer, and returns only when the queue is
      // empty.
      if (full.empty()) return;
      auto [buf, n] = full.front();
      full.pop_front();
      // The lock is released during the write so that the reader can take free buffers and hash
      // meanwhile.
      lock.unlock();
      auto s = file->Write(std::string_view(buf->data(), n));
      lock.lock();
      // Only the first write error is kept. Buffers are still recycled after a failure, so the
      // reader never waits forever for a free one.
      if (!s && !write_error) write_error = s.error();
      free_bufs.push_back(buf);
      cv.notify_all();
    }
  });
  platform::Sha256 hash;
  int64_t total = 0;
  std::optional<platform::Error> read_error;
  for (;;) {
    std::string* buf;
    {
      std::unique_lock lock(mu);
      // Waiting here is the backpressure: when the disk is slower than hashing, reading stalls.
      cv.wait(lock, [&] { return !free_bufs.empty(); });
      buf = free_bufs.front();
      free_bufs.pop_front();
    }
    auto n = platform::ReadFull(*r.body, std::span<char>(buf->data(), buf->size()));
    if (!n) {
      read_error = n.error();
      break;
    }
    // A zero count ends the body.
    if (*n == 0) break;
    // The buffer is hashed before it is queued, because once queued it belongs to the writer.
    hash.Update(std::string_view(buf->data(), *n));
    total += static_cast<int64_t>(*n);
    std::lock_guard lock(mu);
    full.emplace_back(buf, *n);
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    // done is set under the lock so that the writer's wait predicate sees it.
    done = true;
    cv.notify_all();
  }
  // Joining first means every write has reached the file before Sync, which makes the data durable
  // as dd's fdatasync does.
  writer.join();
  auto synced = file->Sync();
  std::string path = file->path();
  (void)file->Close();
  (void)platform::os::Remove(path);
  // Errors are answered in order: read, then write, then sync; the temp file is removed in every
  // case.
  if (read_error) return platform::http::WriteError(w, read_error->message(), 400);
  if (write_error) return platform::http::WriteError(w, write_error->message(), 500);
  if (!synced) return platform::http::WriteError(w, synced.error().message(), 500);
  (void)w.Write(hash.HexDigest() + " " + std::to_string(total));
}

double ShaSpeed() {
  std::string block;
  FillBlock(block, 0);
  platform::Sha256 h;
  uint64_t bytes = 0;
  auto start = Clock::now();
  // The clock is checked once per 64 MiB, so the 2 seconds can be overrun by up to one batch.
  while (Clock::now() - start < std::chrono::seconds(2)) {
    for (int i = 0; i < 64; ++i) h.Update(block);
    bytes += 64 * kBlock;
  }
  return static_cast<double>(bytes) / Seconds(Clock::now() - start);
}

double DiskSpeed(const std::string& dir, uint64_t size) {
  // Rounds up to whole MiB: 10 GiB gives 10240 blocks, and 1.5 MiB gives 2, with the rate computed
  // on the 2 MiB actually written.
  uint64_t count = (size + kBlock - 1) / kBlock;
  std::string path = dir + "/dd.tmp";
  std::string cmd = "dd if=/dev/zero of=" + path + " bs=1M count=" + std::to_string(count) +
                    " conv=fdatasync status=none";
  auto start = Clock::now();
  int rc = testing_util::RunShell(cmd, std::chrono::hours(1)).status;
  double secs = Seconds(Clock::now() - start);
  std::remove(path.c_str());
  // A failed dd gives 0.
  if (rc != 0) return 0;
  return static_cast<double>(count * kBlock) / secs;
}

// Sends size generated bytes to path; returns the seconds until the whole
// answer came back, and the answer.
std::pair<double, std::string> Upload(int port, const std::string& path, uint64_t size) {
  int fd = testing_util::ConnectLoopback(port);
  // This answer never matches the expected one, so the run is reported as wrong.
  if (fd < 0) return {1, "connect failed"};
  // Timing starts before the headers and ends at the whole answer, so the handler's hashing,
  // writing and sync all count.
  auto start = Clock::now();
  std::string head = "PUT " + path + " HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
                     std::to_string(size) + "\r\n\r\n";
  bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  std::string block;
  for (uint64_t sent = 0, i = 0; ok && sent < size; ++i) {
    FillBlock(block, i);
    // The last block is cut short: 2.5 MiB sends blocks 0 and 1 whole and the first 512 KiB of
    // block 2, as ExpectedAnswer hashes them.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - sent));
    for (size_t off = 0; ok && off < n;) {
      // send may take only part of the block, so the loop continues until all n bytes are sent or
      // a send fails.
      ssize_t k = send(fd, block.data() + off, n - off, MSG_NOSIGNAL);
      ok = k > 0;
      if (ok) off += static_cast<size_t>(k);
    }
    sent += n;
  }
  std::string response;
  char buf[4096];
  ssize_t k;
  // Reading stops once the answer is whole by Content-Length, or when the connection closes.
  while ((k = recv(fd, buf, sizeof buf, 0)) > 0) {
    response.append(buf, static_cast<size_t>(k));
    size_t at = response.find("\r\n\r\n");
    size_t cl = response.find("Content-Length: ");
    if (at != std::string::npos && cl != std::string::npos &&
        response.size() >= at + 4 + std::stoul(response.substr(cl + 16))) {
      break;
    }
  }
  double secs = Seconds(Clock::now() - start);
  close(fd);
  return {secs, response};
}

// The handler's answer for the generated body, computed untimed.
std::string ExpectedAnswer(uint64_t size) {
  platform::Sha256 expect;
  std::string block;
  for (uint64_t sent = 0, i = 0; sent < size; ++i) {
    FillBlock(block, i);
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - sent));
    expect.Update(std::string_view(block.data(), n));
    sent += n;
  }
  return expect.HexDigest() + " " + std::to_string(size);
}

}  // namespace

int main(int argc, char** argv) {
  // No argument means 10 GiB; an unreadable one gives an empty body.
  uint64_t size = argc > 1 ? bench::ParseSize(argv[1]).value_or(0) : (uint64_t{10} << 30);
  std::string base = argc > 2 ? argv[2] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  std::string dir = base + "/http-upload-bench-XXXXXX";
  if (!mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }

  platform::http::ServerConfig config;
  config.read_header_timeout = std::chrono::seconds(10);
  // dir is captured by value, so the handler keeps its own copy of the path.
  config.handler = [dir](platform::http::ResponseWriter& w, platform::http::Request& r) {
    UploadHandler(dir, w, r);
  };
  bench::ServerProcess server(config);
  int port = server.port();
  int code = 1;
  if (port > 0) {
    std::printf("body: %llu bytes\n", static_cast<unsigned long long>(size));
    double sha = ShaSpeed();
    std::printf("sha256, one core:        %8.1f MB/s\n", sha / 1e6);
    double disk = DiskSpeed(dir, size);
    std::printf("dd conv=fdatasync:       %8.1f MB/s\n", disk / 1e6);

    std::string want = ExpectedAnswer(size);
    struct Run {
      const char* path;
      const char* label;
      double reference;
      const char* reference_name;
    };
    // The /upload path both hashes and writes, so the slower of the two limits what it can reach.
    double reference = std::min(sha, disk);
    code = 0;
    for (const Run& run : {Run{"/upload", "upload, hash+write+sync", reference, "slower reference"},
                           Run{"/hash", "upload, hash only", sha, "sha256"}}) {
      auto [secs, response] = Upload(port, run.path, size);
      double speed = static_cast<double>(size) / secs;
      // The answer must follow the header end exactly, as digest, space and byte count.
      bool match = response.ends_with("\r\n\r\n" + want);
      std::printf("%-26s %8.1f MB/s in %.1f s, ratio to %s %.2f%s\n", run.label, speed / 1e6, secs,
                  run.reference_name, speed / run.reference, match ? "" : "  WRONG ANSWER");
      if (!match) {
        std::printf("%s\n", response.c_str());
        code = 1;
      }
    }
  }
  // Stop reports VmHWM in KiB, or -1 when unknown.
  std::printf("server peak memory (VmHWM): %ld kB (target < 64 MiB)\n", server.Stop());
  (void)platform::os::RemoveAll(dir);
  return code;
}

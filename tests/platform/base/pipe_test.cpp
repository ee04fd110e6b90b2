// The in-memory pipe: ordering across wrap-arounds, back-pressure, and how
// closes and their errors reach the other side.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "testing/basics.h"

namespace platform {
namespace {

TEST(PipeTest, LargeTransferArrivesIntact) {
  // An odd capacity and random write and read sizes move the wrap point
  // everywhere.
  const std::string block = testing_util::RandomBytes((1 << 20) + 7, 1);
  const uint64_t total = 96ull << 20;
  Pipe pipe(65537);
  std::string sent_sha;
  std::thread writer([&] {
    Sha256 sha;
    std::mt19937 gen(2);
    uint64_t sent = 0;
    while (sent < total) {
      size_t n = std::min<uint64_t>(gen() % 200000 + 1, total - sent);
      std::string_view piece = std::string_view(block).substr(sent % block.size(), n);
      if (auto s = pipe.Write(piece); !s) {
        ADD_FAILURE() << s.error().message();
        break;
      }
      sha.Update(piece);
      sent += piece.size();
    }
    sent_sha = sha.HexDigest();
    pipe.CloseWrite();
  });
  Sha256 sha;
  std::mt19937 gen(3);
  std::vector<char> buf(150000);
  uint64_t got = 0;
  for (;;) {
    auto n = pipe.Read(std::span<char>(buf).first(gen() % buf.size() + 1));
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    sha.Update(std::string_view(buf.data(), *n));
    got += *n;
  }
  writer.join();
  EXPECT_EQ(got, total);
  EXPECT_EQ(sha.HexDigest(), sent_sha);
}

// Prints the throughput; nothing here asserts a speed.
TEST(PipeTest, ReportsThroughput) {
  const std::string chunk(1 << 20, 'x');
  const int chunks = 512;
  Pipe pipe;
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (int i = 0; i < chunks && pipe.Write(chunk); ++i) {
    }
    pipe.CloseWrite();
  });
  DiscardWriter sink;
  auto copied = Copy(sink, pipe.reader());
  writer.join();
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, int64_t{chunks} << 20);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double mib_per_s = static_cast<double>(chunks) / seconds;
  std::printf("pipe throughput: %.0f MiB/s (%d MiB, 1 MiB writes and reads, default capacity)\n",
              mib_per_s, chunks);
  RecordProperty("pipe_mib_per_s", static_cast<int>(mib_per_s));
}

TEST(PipeTest, WriterWaitsForReader) {
  Pipe pipe(8);
  std::atomic<bool> done = false;
  std::thread writer([&] {
    EXPECT_TRUE(pipe.Write(std::string(64, 'a')));
    done = true;
    pipe.CloseWrite();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);  // 64 bytes cannot fit into 8 until they are read
  auto all = ReadAll(pipe.reader());
  writer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, std::string(64, 'a'));
  EXPECT_TRUE(done);
}

TEST(PipeTest, CloseWriteHandsItsErrorOverAfterTheData) {
  struct Case {
    std::optional<Error> error;
    std::string want_end;
  } cases[] = {
      {std::nullopt, "end"},
      {Error("archive: open frame: no such file or directory", ErrorKind::kNotFound),
       "archive: open frame: no such file or directory"},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    std::thread writer([&] {
      EXPECT_TRUE(pipe.Write("abc"));
      EXPECT_TRUE(pipe.Write("def"));
      pipe.CloseWrite(c.error);
      pipe.CloseWrite(Error("second close is ignored"));
      EXPECT_EQ(pipe.Write("x").error().message(), "io: read/write on closed pipe");
    });
    writer.join();
    char buf[4];
    std::string got;
    std::string end;
    for (int reads = 0; reads < 4 && end.empty(); ++reads) {
      auto n = pipe.Read(buf);
      if (!n) {
        end = n.error().message();
        if (c.error) {
          EXPECT_EQ(n.error().kind(), c.error->kind());
        }
      } else if (*n == 0) {
        end = "end";
      } else {
        got.append(buf, *n);
      }
    }
    EXPECT_EQ(got, "abcdef");
    EXPECT_EQ(end, c.want_end);
    auto again = pipe.Read(buf);  // the end stays
    EXPECT_EQ(again ? std::string("end") : again.error().message(), c.want_end);
  }
}

TEST(PipeTest, CloseReadFailsTheWriter) {
  struct Case {
    std::optional<Error> error;
    std::string want;
  } cases[] = {
      {std::nullopt, "io: read/write on closed pipe"},
      {Error("request canceled", ErrorKind::kCanceled), "request canceled"},
  };
  for (const auto& c : cases) {
    Pipe pipe(4);
    std::string write_error;
    std::thread writer([&] {
      auto s = pipe.Write(std::string(100, 'z'));  // blocks: 100 > 4
      write_error = s ? "ok" : s.error().message();
    });
    char buf[2];
    ASSERT_TRUE(pipe.Read(buf));
    pipe.CloseRead(c.error);
    writer.join();
    EXPECT_EQ(write_error, c.want);
    EXPECT_EQ(pipe.Write("more").error().message(), c.want);
    EXPECT_EQ(pipe.Read(buf).error().message(), "io: read/write on closed pipe");
  }
}

TEST(PipeTest, CloseWriteWakesAWaitingReader) {
  Pipe pipe;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pipe.CloseWrite(Error("writer failed"));
  });
  char buf[16];
  auto n = pipe.Read(buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "writer failed");
}

}  // namespace
}  // namespace platform

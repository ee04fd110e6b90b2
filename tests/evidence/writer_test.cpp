#include "evidence/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <thread>

#include "platform/base/clock.h"
#include "platform/os/file.h"
#include "testing/testing.h"

namespace evidence {
namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::string data = testing_util::ReadAll(path);
  EXPECT_TRUE(data.empty() || data.back() == '\n');
  std::vector<std::string> lines;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line with its time member checked and cut out.
std::string WithoutTime(const std::string& line) {
  const std::string prefix = R"({"time":")";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  size_t end = line.find('"', prefix.size());
  std::string time = line.substr(prefix.size(), end - prefix.size());
  EXPECT_TRUE(time.ends_with("Z")) << time;
  EXPECT_TRUE(platform::ParseRFC3339(time)) << time;
  return "{" + line.substr(end + 2);
}

TEST(EvidenceAppend, CreatesFolderAndFile) {
  testing_util::TempDir dir;
  std::string path = dir.Join("a/b/evidence.jsonl");
  auto writer = New(path);
  EXPECT_FALSE(platform::os::Stat(dir.Join("a")));  // New touches nothing
  Event e;
  e.time = "caller's time is replaced";
  e.component = "agent";
  e.event = "sequence_job_created";
  ASSERT_TRUE(writer->Append(e));
  auto folder = platform::os::Stat(dir.Join("a/b"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->mode & 0777 & ~0750u, 0u);
  auto file = platform::os::Stat(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mode & 0777, 0600u);
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutTime(lines[0]), R"({"component":"agent","event":"sequence_job_created"})");
}

TEST(EvidenceAppend, KeysInOrderEmptiesLeftOut) {
  testing_util::TempDir dir;
  auto writer = New(dir.Join("evidence.jsonl"));
  ASSERT_TRUE(writer->Append(Event{}));
  Event full{"", "relay", "saas_job_uploaded", "b", "i", "m<1>", "t", "j", 12, "ab", "ag", "r", true};
  ASSERT_TRUE(writer->Append(full));
  Event negative;
  negative.bytes = -1;
  ASSERT_TRUE(writer->Append(negative));
  auto lines = Lines(dir.Join("evidence.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(WithoutTime(lines[0]), R"({"component":"","event":""})");
  EXPECT_EQ(WithoutTime(lines[1]),
            R"({"component":"relay","event":"saas_job_uploaded","batch_id":"b","item_id":"i",)"
            R"("manifest_id":"m\u003c1\u003e","transfer_id":"t","job_id":"j","bytes":12,)"
            R"("sha256":"ab","agent_id":"ag","relay_id":"r","idempotent_hit":true})");
  EXPECT_EQ(WithoutTime(lines[2]), R"({"component":"","event":"","bytes":-1})");
}

TEST(EvidenceAppend, ConcurrentAppendsGiveWholeLines) {
  testing_util::TempDir dir;
  auto writer = New(dir.Join("evidence.jsonl"));
  constexpr int kPerThread = 50;
  auto run = [&](std::string component) {
    for (int i = 0; i < kPerThread; ++i) {
      Event e;
      e.component = component;
      e.event = "spooled";
      e.transfer_id = std::string(200, 'x');
      e.bytes = i + 1;
      EXPECT_TRUE(writer->Append(e));
    }
  };
  std::thread a(run, "relay"), b(run, "proof-control-plane");
  a.join();
  b.join();
  auto lines = Lines(dir.Join("evidence.jsonl"));
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  for (const auto& line : lines) {
    auto v = platform::json::Parse(line);
    ASSERT_TRUE(v) << line;
    EXPECT_EQ((*v)["transfer_id"], std::string(200, 'x'));
  }
}

TEST(EvidenceAppend, FailureIsReturned) {
  testing_util::TempDir dir;
  std::string blocker = dir.Write("file", "x");
  auto writer = New(blocker + "/evidence.jsonl");
  auto s = writer->Append(Event{});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find(blocker), std::string::npos) << s.error().message();
}

}  // namespace
}  // namespace evidence

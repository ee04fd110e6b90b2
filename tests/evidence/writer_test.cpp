/*
 * Checks the evidence writer's Append. Each Event becomes one JSON line with keys in a fixed order
 * and most empty fields dropped. Appends from two threads never mix inside a line. A log path
 * whose parent is a regular file makes Append return an error that names that path. Lines reads
 * the file back, and each line is compared after WithoutTime because the expected text has no time
 * key.
 */
#include "evidence/writer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "platform/base/clock.h"
#include "platform/os/file.h"
#include "evidence_lines.h"
#include "testing/basics.h"

namespace evidence {
namespace {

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
  // component and event are written even when empty, unlike every other field.
  EXPECT_EQ(WithoutTime(lines[0]), R"({"component":"","event":""})");
  EXPECT_EQ(WithoutTime(lines[1]),
            R"({"component":"relay","event":"saas_job_uploaded","batch_id":"b","item_id":"i",)"
            R"("manifest_id":"m\u003c1\u003e","transfer_id":"t","job_id":"j","bytes":12,)"
            R"("sha256":"ab","agent_id":"ag","relay_id":"r","idempotent_hit":true})");
  // bytes is left out only at zero, so -1 is kept: the omission tests for zero, not for
  // non-positive values.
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
      // A 200-byte id makes each line long, so mixed writes would show up as an unparsable line or
      // a wrong value.
      e.transfer_id = std::string(200, 'x');
      e.bytes = i + 1;
      EXPECT_TRUE(writer->Append(e));
    }
  };
  std::thread a(run, "relay"), b(run, "proof-control-plane");
  a.join();
  b.join();
  auto lines = Lines(dir.Join("evidence.jsonl"));
  // Two threads doing 50 appends each give 100 lines, and a split or merged line would change this
  // count.
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  for (const auto& line : lines) {
    auto v = platform::json::Parse(line);
    ASSERT_TRUE(v) << line;
    EXPECT_EQ((*v)["transfer_id"], std::string(200, 'x'));
  }
}

TEST(EvidenceAppend, FailureIsReturned) {
  testing_util::TempDir dir;
  // A regular file stands where the log's folder must be, so creating anything under it fails.
  std::string blocker = dir.Write("file", "x");
  auto writer = New(blocker + "/evidence.jsonl");
  auto s = writer->Append(Event{});
  ASSERT_FALSE(s);
  // The error message must include the blocking path.
  EXPECT_NE(s.error().message().find(blocker), std::string::npos) << s.error().message();
}

}  // namespace
}  // namespace evidence

/*
 * Tests the agent's files in its state directory: the runtime lock and its staleness by age, the
 * runtime.json record written and read back, and the stop request file with its watcher.
 */
#include "agent/runtime_files.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/base/context.h"
#include "testing/testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

void ageFile(const std::string& path, std::chrono::seconds age) {
  // Sets path's modification time age into the past.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST(RuntimeLockTest, FreshLockRefusesStaleLockIsReplaced) {
  testing_util::TempDir dir;
  const std::string lockPath = dir.Join("runtime.lock");

  auto first = acquireRuntimeLock(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(testing_util::ReadAll(lockPath), std::to_string(getpid()) + "\n");
  // The lock holds the pid and a newline, and only its owner can read or write it.
  EXPECT_EQ(fs::status(lockPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  ageFile(lockPath, std::chrono::seconds(30));
  // A lock 30 s old counts as fresh, so a second acquire fails with the message below.
  auto busy = acquireRuntimeLock(dir.path());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "another Tarnoval Agent is already starting or running in " + dir.path());

  dir.Write("runtime.lock", "999999\n");
  // At 91 s old the lock is taken over, and the foreign pid 999999 is replaced by this process's
  // pid.
  ageFile(lockPath, std::chrono::seconds(91));
  auto taken = acquireRuntimeLock(dir.path());
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(testing_util::ReadAll(lockPath), std::to_string(getpid()) + "\n");

  ageFile(lockPath, std::chrono::seconds(60));
  // touch brings a lock made 60 s old back to the present.
  taken->touch();
  auto age = fs::file_time_type::clock::now() - fs::last_write_time(lockPath);
  EXPECT_LT(age, std::chrono::seconds(5));
  EXPECT_TRUE(taken->release());
  EXPECT_FALSE(fs::exists(lockPath));
}

TEST(RuntimeStateTest, WritesIndentedRecordAndReadsItBack) {
  testing_util::TempDir dir;
  RuntimeState s;
  s.NodeID = "node-1";
  s.AgentName = "jdoe-agent-1";
  s.SessionID = "session-1";
  s.RuntimeInstanceID = "runtime-1";
  s.HardwareID = "sha256:x";
  s.PID = 42;
  s.Status = "online";
  s.StartedAt = "2026-12-15T00:00:00Z";
  s.LastSeenAt = "2026-12-15T00:00:00Z";
  ASSERT_TRUE(WriteRuntimeState(dir.path(), s));
  // Keys come out in a fixed order, with a two-space indent and a closing newline.
  EXPECT_EQ(testing_util::ReadAll(dir.Join("runtime.json")),
            "{\n"
            "  \"node_id\": \"node-1\",\n"
            "  \"agent_name\": \"jdoe-agent-1\",\n"
            "  \"session_id\": \"session-1\",\n"
            "  \"runtime_instance_id\": \"runtime-1\",\n"
            "  \"hardware_id\": \"sha256:x\",\n"
            "  \"pid\": 42,\n"
            "  \"status\": \"online\",\n"
            "  \"started_at\": \"2026-12-15T00:00:00Z\",\n"
            "  \"last_seen_at\": \"2026-12-15T00:00:00Z\"\n"
            "}\n");
  // No temporary file is left beside the record.
  EXPECT_FALSE(fs::exists(dir.Join(".runtime.json.tmp")));

  // Unknown keys such as "future" are skipped on reading, while root_ids is read as a list.
  dir.Write("runtime.json",
            R"({"node_id":"n","status":"offline","pid":7,"root_ids":["a","b"],"future":{"x":1}})");
  auto read = ReadRuntimeState(dir.path());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->NodeID, "n");
  EXPECT_EQ(read->Status, "offline");
  EXPECT_EQ(read->PID, 7);
  EXPECT_EQ(read->RootIDs, (std::vector<std::string>{"a", "b"}));

  testing_util::TempDir empty;
  auto missing = ReadRuntimeState(empty.path());
  ASSERT_FALSE(missing);
  // A missing record is kNotFound, not an empty state.
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound));
}

TEST(StopRequestTest, WatcherRemovesAnEmptyRequestAndCancels) {
  testing_util::TempDir dir;
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  // The watcher runs on its own thread and returns once ctx is cancelled, so join below ends.
  std::thread watcher([&] { watchStopRequest(ctx, dir.path(), [&] { ctx->Cancel(); }); });
  // An empty stop.request is removed and triggers the callback, which cancels ctx.
  dir.Write("stop.request", "");
  EXPECT_TRUE(ctx->WaitFor(std::chrono::seconds(5)));
  watcher.join();
  EXPECT_FALSE(fs::exists(dir.Join("stop.request")));

  ASSERT_TRUE(RequestStop(dir.path()));
  auto text = testing_util::ReadAll(dir.Join("stop.request"));
  // RequestStop's file ends with "Z" and a newline.
  EXPECT_TRUE(text.ends_with("Z\n")) << text;
}

}  // namespace
}  // namespace agent

// What a person watching agent submit sees once an item's bytes have all
// left: that its answer is awaited, and for how long.
#include "agent/progress.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/submitter.h"
#include "platform/base/io.h"
#include "platform/json/json.h"
#include "platform/os/file.h"
#include "testing/local_server.h"
#include "testing/testing.h"

namespace agent {
namespace {

// An unreadable file yields "", so the find calls below miss instead of failing.
std::string contents(const std::string& path) {
  auto text = platform::os::ReadFile(path);
  return text ? *text : "";
}

TEST(TerminalProgressTest, WaitingLineCountsTheSecondsUntilTheAnswer) {
  testing_util::TempDir dir;
  const std::string path = dir.Join("terminal");
  // The terminal is a real file, so its contents can be read back while progress writes to it.
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  {
    TerminalProgress progress(out);
    progress.Start("item-1");
    progress.Advance(Phase::kUploading, 4096, 1024);
    // 2048 bytes shows as 2.0 KiB, and the waiting count starts at 0s as soon as the body is
    // reported sent.
    progress.Sent(2048);
    EXPECT_NE(contents(path).find("\ritem-1: sent 2.0 KiB, waiting for the Relay's answer for 0s"),
              std::string::npos)
        << contents(path);
    // The line is redrawn behind a carriage return as time passes, so the count must reach 1s with
    // no further call.
    EXPECT_TRUE(testing_util::WaitUntil([&] {
      return contents(path).find("waiting for the Relay's answer for 1s") != std::string::npos;
    }));
    model::ItemResult done;
    done.item_id = "item-1";
    done.state = "job_created";
    progress.Finish(done);
    const std::string finished = contents(path);
    EXPECT_NE(finished.find("\ritem-1: job_created"), std::string::npos) << finished;
    EXPECT_TRUE(finished.ends_with("\n"));
    // The answer ends the redrawing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(contents(path), finished);
  }
  // progress is destroyed at the closing brace above, before the file it writes to is closed.
  std::fclose(out);
}

// Records the order of what the submitter reports.
class OrderProgress : public Progress {
 public:
  void Start(const std::string& item_id) override { add("start " + item_id); }
  // Byte progress is left out, so only the order of start, sent and finish is recorded.
  void Advance(Phase, int64_t, int64_t) override {}
  void Sent(int64_t bytes) override { add("sent " + std::to_string(bytes)); }
  void Finish(const model::ItemResult& r) override { add("finish " + r.state); }
  std::vector<std::string> events() {
    // Locked because the server handler reads events while the submitter adds them from another
    // thread.
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The Relay answers only once the submitter has said the body is sent: the
// report comes when the last byte leaves, not with the answer.
TEST(SubmitterProgressTest, SentIsReportedOnceTheBodyHasLeft) {
  testing_util::TempDir dir;
  // One frame of 3 MiB (3 << 20 bytes).
  dir.Write("frames/f_0001.bin", std::string(3 << 20, 'a'));
  OrderProgress progress;
  std::atomic<int64_t> received{-1};
  // The handler reads the whole body first, then holds its answer until start and sent are both
  // recorded; received stays -1 if the copy fails.
  testing_util::LocalServer relay([&](platform::http::ResponseWriter& w,
                                      platform::http::Request& r) {
    platform::DiscardWriter body;
    auto n = platform::Copy(body, *r.body);
    received = n ? *n : -1;
    EXPECT_TRUE(testing_util::WaitUntil([&] { return progress.events().size() >= 2; }));
    model::Job job;
    job.job_id = "job-1";
    job.state = "queued";
    w.headers().Set("Content-Type", "application/json");
    (void)w.Write(platform::json::Marshal(model::ToJSON(job)) + "\n");
  });
  Submitter s{
      .RelayURL = relay.url(),
      .Token = "agent-token",
      .AgentID = "agent-7",
      .Roots = {{"main", dir.Join("frames")}},
      .Client = DefaultClient(true),
      .Reporter = &progress,
  };
  model::BatchDraft d;
  d.batch_id = "batch-1";
  d.project_id = "project-1";
  d.workload = "denoise";
  model::SequenceItem item;
  item.item_id = "item-1";
  item.root_id = "main";
  item.pattern = "f_%04d.bin";
  item.start = item.end = 1;
  d.items.push_back(item);
  auto result = s.Submit(platform::Context::Background(), d);
  ASSERT_EQ(result.items.size(), 1u);
  EXPECT_EQ(result.items[0].state, "job_created") << result.items[0].error;
  // The body carries the 3 MiB frame plus the manifest, archive and multipart overhead, so it is
  // larger.
  EXPECT_GT(received.load(), 3 << 20);
  // The sent count must equal exactly what the relay read, which is the whole body.
  EXPECT_EQ(progress.events(), (std::vector<std::string>{"start item-1",
                                                         "sent " + std::to_string(received.load()),
                                                         "finish job_created"}));
}

}  // namespace
}  // namespace agent

/*
 * Tests the check of a numbered frame sequence and the line format its digest is built from. The
 * fixture writes frames 1 to 5 under a temporary root, each 100 + f bytes of 'x', and maps only
 * the root id "plates" to that folder. Each test builds a workTask over a frame range with the
 * pattern shot_%04d.exr and reads the state, missing frames, count, byte total and digest that
 * validateSequence returns, or the progress it reports.
 */
#include "agent/validation.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/frames.h"
#include "platform/base/context.h"
#include "testing/testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Each line is a compact JSON array of name, frame, size, a time value and a string, ended by a
// newline.
TEST(DigestLineTest, CompactArrayWithTheSystemsEscapes) {
  EXPECT_EQ(digestLine("shot_0007.exr", 7, 2048, 1700000000123456789, "ab"),
            "[\"shot_0007.exr\",7,2048,1700000000123456789,\"ab\"]\n");
  EXPECT_EQ(digestLine("a<b>&\\c", 1, 0, 0, ""), "[\"a\\u003cb\\u003e\\u0026\\\\c\",1,0,0,\"\"]\n");
}

class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Frame f holds 100 + f bytes, so frames 1 to 5 are 101 to 105 bytes, and every byte total
    // below is built from these sizes.
    for (int f = 1; f <= 5; ++f) frame(f, std::string(100 + f, 'x'));
    // Only "plates" is mapped; a task naming any other root id ends as root_unmapped.
    grants_["plates"] = dir_.Join("root");
  }
  std::string frame(int f, const std::string& data) {
    char name[32];
    // The %04d padding matches the task pattern, so frame 7 is written as root/shot_0007.exr.
    std::snprintf(name, sizeof name, "root/shot_%04d.exr", f);
    return dir_.Write(name, data);
  }
  workTask task(int64_t start, int64_t end, std::string root = "plates") {
    workTask t;
    t.request_id = "req-1";
    t.root_id = std::move(root);
    t.pattern = "shot_%04d.exr";
    t.start = start;
    t.end = end;
    return t;
  }
  validationResult validate(const workTask& t) {
    return validateSequence(platform::Context::Background(), grants_, t);
  }

  testing_util::TempDir dir_;
  roots::Grants grants_;
};

TEST_F(ValidateTest, StatesCountsAndMissingFrames) {
  // With frames 2 and 4 gone, frames 1, 3 and 5 remain: 3 frames and 101 + 103 + 105 = 309 bytes,
  // and a sequence that is not ready gets no digest.
  fs::remove(dir_.Join("root/shot_0002.exr"));
  fs::remove(dir_.Join("root/shot_0004.exr"));
  auto missing = validate(task(1, 5));
  EXPECT_EQ(missing.state, "missing_frames");
  EXPECT_EQ(missing.missing_frames, (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(missing.frame_count, 3);
  EXPECT_EQ(missing.total_bytes, 101 + 103 + 105);
  EXPECT_EQ(missing.manifest_digest, "");

  // A folder where a frame should be outranks an earlier missing frame.
  fs::create_directory(dir_.Join("root/shot_0004.exr"));
  auto unreadable = validate(task(1, 5));
  EXPECT_EQ(unreadable.state, "unreadable");
  // Frame 2 is still listed while frame 4 is not, so the list holds only the missing frames found
  // before the unreadable one.
  EXPECT_EQ(unreadable.missing_frames, (std::vector<int64_t>{2}));

  auto unmapped = validate(task(1, 5, "nope"));
  EXPECT_EQ(unmapped.state, "root_unmapped");
  EXPECT_EQ(unmapped.frame_count, 0);
  // Even with no frames checked, the JSON form keeps missing_frames as an empty array rather than
  // leaving it out.
  EXPECT_EQ(toJSON(unmapped)["missing_frames"], platform::json::Value::array());
}

// What a person watching sees: the bytes hashed so far, in frame order.
TEST_F(ValidateTest, ReportsTheBytesHashedAsItGoes) {
  struct Recording : Progress {
    void Start(const std::string&) override {}
    void Advance(Phase phase, int64_t done, int64_t) override {
      EXPECT_EQ(phase, Phase::kHashing);
      seen.push_back(done);
    }
    void Finish(const model::ItemResult&) override {}
    std::vector<int64_t> seen;
  } progress;
  auto r = validateSequence(platform::Context::Background(), grants_, task(1, 5), &progress);
  EXPECT_EQ(r.state, "ready");
  // Each Advance carries the running total: 101, 203, 306, 410, then 515, which equals
  // total_bytes.
  EXPECT_EQ(progress.seen, (std::vector<int64_t>{101, 101 + 102, 101 + 102 + 103,
                                                  101 + 102 + 103 + 104, r.total_bytes}));
}

// A range that ends before it starts, one of 10,001 frames and the widest int64 range are all
// refused as unreadable; exactly 10,000 frames is accepted and checked.
TEST_F(ValidateTest, RangeLimits) {
  struct Case {
    int64_t start, end;
    std::string want;
  } cases[] = {
      {1, 0, "unreadable"},
      {1, 10001, "unreadable"},
      {INT64_MIN, INT64_MAX, "unreadable"},
      {1, 10000, "missing_frames"},  // 10,000 frames are validated
  };
  for (const auto& c : cases) EXPECT_EQ(validate(task(c.start, c.end)).state, c.want) << c.end;
  // Frames 1 to 200 with only 1 to 5 on disk leave 195 missing, yet only the first 100 are listed:
  // frames 6 through 105.
  auto many = validate(task(1, 200));
  EXPECT_EQ(many.missing_frames.size(), 100u);
  EXPECT_EQ(many.missing_frames.front(), 6);
  EXPECT_EQ(many.missing_frames.back(), 105);
}

TEST_F(ValidateTest, DigestIsStableAndFollowsModificationTimes) {
  auto first = validate(task(1, 5));
  ASSERT_EQ(first.state, "ready");
  EXPECT_EQ(first.manifest_digest.size(), 64u);
  EXPECT_EQ(validate(task(1, 5)).manifest_digest, first.manifest_digest);
  auto path = dir_.Join("root/shot_0003.exr");
  // Moving one frame's modification time back 10 seconds leaves the sizes and state unchanged but
  // changes the digest.
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(10));
  auto touched = validate(task(1, 5));
  EXPECT_EQ(touched.state, "ready");
  EXPECT_NE(touched.manifest_digest, first.manifest_digest);
}

TEST_F(ValidateTest, AnEndedContextMakesTheTaskUnreadable) {
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  ctx->Cancel();
  // A context cancelled before the call makes the whole task unreadable even though every frame
  // exists.
  EXPECT_EQ(validateSequence(ctx, grants_, task(1, 5)).state, "unreadable");
}

}  // namespace
}  // namespace agent

// Resolving sequence items into sealed manifests.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/crypto.h"
#include "roots/resolve.h"
#include "roots/resolve_fixture.h"
#include "testing/basics.h"

namespace roots {
namespace {

using platform::ErrorKind;

// Frames come back in start-to-end order. Each entry holds the root-relative path with '/', the
// frame number, the byte size and the SHA-256 of the content. Batch and project come from the
// draft; item, root and pattern come from the item. The manifest ID starts with "manifest-" and
// the seal verifies.
TEST_F(ResolveTest, ResolvesFramesInOrderAndSeals) {
  auto m = Resolve(grants_, draft_, item("renders/shot_%04d.exr", 1, 3));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->batch_id, "batch-1");
  EXPECT_EQ(m->item_id, "shot-010");
  EXPECT_EQ(m->project_id, "proj-1");
  EXPECT_EQ(m->root_id, "studio");
  EXPECT_EQ(m->pattern, "renders/shot_%04d.exr");
  EXPECT_EQ(m->start, 1);
  EXPECT_EQ(m->end, 3);
  ASSERT_TRUE(m->files);
  const std::vector<std::string> contents = {"one", "two", "three"};
  ASSERT_EQ(m->files->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& f = (*m->files)[i];
    EXPECT_EQ(f.path, "renders/shot_000" + std::to_string(i + 1) + ".exr");
    EXPECT_EQ(f.frame, static_cast<int64_t>(i + 1));
    EXPECT_EQ(f.size, static_cast<int64_t>(contents[i].size()));
    EXPECT_EQ(f.sha256, platform::Sha256Hex(contents[i]));
  }
  EXPECT_TRUE(m->manifest_id.starts_with("manifest-"));
  EXPECT_TRUE(m->VerifySeal());
  // The local folder never enters the manifest.
  EXPECT_EQ(model::SealingForm(*m).find(root_), std::string::npos);
}

// A literal pattern resolves as a single file whose frame is the item's start (4 here). An empty
// file gets size 0.
TEST_F(ResolveTest, HashesEmptyAndMultiChunkFiles) {
  dir_.Write("root/empty.exr", "");
  auto empty = Resolve(grants_, draft_, item("empty.exr", 4, 4));
  ASSERT_TRUE(empty) << empty.error().message();
  ASSERT_EQ(empty->files->size(), 1u);
  EXPECT_EQ((*empty->files)[0].path, "empty.exr");
  EXPECT_EQ((*empty->files)[0].frame, 4);
  EXPECT_EQ((*empty->files)[0].size, 0);
  EXPECT_EQ((*empty->files)[0].sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // 5 * 2^19 + 7 = 2,621,447 bytes. Comparing with a one-shot digest of the whole string catches
  // any mistake at a read boundary.
  std::string big(5 * (1 << 19) + 7, '\0');  // two and a half chunks
  // A varying byte pattern, so reordered or repeated chunks change the digest, which a constant
  // fill would not.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  dir_.Write("root/big.exr", big);
  auto large = Resolve(grants_, draft_, item("big.exr", 0, 0));
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ((*large->files)[0].size, static_cast<int64_t>(big.size()));
  EXPECT_EQ((*large->files)[0].sha256, platform::Sha256Hex(big));
}

TEST_F(ResolveTest, BackslashPatternGivesSlashPaths) {
  // On Linux a backslash is part of the file name; the manifest still uses '/'.
  dir_.Write("root/renders\\shot_0001.exr", "one");
  auto m = Resolve(grants_, draft_, item("renders\\shot_%04d.exr", 1, 1));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m->files)[0].path, "renders/shot_0001.exr");
  // The manifest keeps the pattern exactly as given; only the file paths are converted.
  EXPECT_EQ(m->pattern, "renders\\shot_%04d.exr");
}

// Item arguments are merged over the draft's key by key: b becomes 3 and a stays 1. The draft
// itself still holds b=2 afterwards.
TEST_F(ResolveTest, ItemArgumentsWinWithoutTouchingTheDraft) {
  auto it = item("renders/shot_%04d.exr", 1, 1);
  it.arguments = {{"b", 3}};
  auto m = Resolve(grants_, draft_, it);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->arguments, (model::Arguments{{"a", 1}, {"b", 3}}));
  EXPECT_EQ(draft_.arguments, (model::Arguments{{"a", 1}, {"b", 2}}));
}

// nullopt inherits from the draft. A present value overrides, even if empty. Overriding the
// workload alone clears the model to "".
TEST_F(ResolveTest, WorkloadAndModelOverrides) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt workload, model;
    std::string want_workload, want_model;
  } cases[] = {
      {std::nullopt, std::nullopt, "W", "M"},
      {"V", std::nullopt, "V", ""},  // a new workload drops the batch model
      {std::nullopt, "N", "W", "N"},
      {"V", "N", "V", "N"},
      {"", std::nullopt, "", ""},  // present though empty still overrides
  };
  for (const auto& c : cases) {
    auto it = item("renders/shot_%04d.exr", 1, 1);
    it.workload = c.workload;
    it.model = c.model;
    auto m = Resolve(grants_, draft_, it);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->workload, c.want_workload);
    EXPECT_EQ(m->model, c.want_model);
  }
}

}  // namespace
}  // namespace roots

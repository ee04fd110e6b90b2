// The fixture the resolution tests share: a granted root with three frames
// and a secret beside it.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "roots/resolve.h"
#include "testing/basics.h"

namespace roots {

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("root");
    dir_.Write("root/renders/shot_0001.exr", "one");
    dir_.Write("root/renders/shot_0002.exr", "two");
    dir_.Write("root/renders/shot_0003.exr", "three");
    dir_.Write("secret.exr", "secret");
    grants_ = {{"studio", root_}};
    draft_.batch_id = "batch-1";
    draft_.project_id = "proj-1";
    draft_.workload = "W";
    draft_.model = "M";
    draft_.arguments = {{"a", 1}, {"b", 2}};
  }

  // Builds item shot-010 on root "studio" for the given pattern and range. Callers change root_id
  // and the other fields on the result.
  model::SequenceItem item(std::string pattern, int64_t start, int64_t end) const {
    model::SequenceItem it;
    it.item_id = "shot-010";
    it.root_id = "studio";
    it.pattern = std::move(pattern);
    it.start = start;
    it.end = end;
    return it;
  }

  testing_util::TempDir dir_;
  std::string root_;
  Grants grants_;
  model::BatchDraft draft_;
};

}  // namespace roots

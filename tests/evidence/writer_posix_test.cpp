// The evidence log's folder and file modes as POSIX keeps them.
#include "evidence/writer.h"

#include <gtest/gtest.h>

#include "evidence_lines.h"
#include "platform/os/file.h"
#include "testing/basics.h"

namespace evidence {
namespace {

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

}  // namespace
}  // namespace evidence

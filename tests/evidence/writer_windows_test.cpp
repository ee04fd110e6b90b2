// The evidence log's folder and file on Windows, where modes are only the
// read-only attribute.
#include "evidence/writer.h"

#include <gtest/gtest.h>

#include "evidence_lines.h"
#include "platform/os/file.h"
#include "testing/basics.h"

namespace evidence {
namespace {

TEST(EvidenceAppend, CreatesFolderAndFileOnWindows) {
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
  EXPECT_TRUE(folder->is_dir);
  auto file = platform::os::Stat(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->mode, 0666u);  // owner-writable: not read-only
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutTime(lines[0]), R"({"component":"agent","event":"sequence_job_created"})");
}

}  // namespace
}  // namespace evidence

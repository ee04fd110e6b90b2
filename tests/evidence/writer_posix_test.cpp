// The evidence log's folder and file modes as POSIX keeps them.
#include <gtest/gtest.h>

#include "evidence_lines.h"
#include "platform/os/file.h"
#include "testing/basics.h"

namespace evidence {
namespace {

TEST(EvidenceAppend, CreatesFolderAndFile) {
  testing_util::TempDir dir;
  platform::os::FileInfo folder, file;
  ASSERT_NO_FATAL_FAILURE(AppendFirstEvent(dir, &folder, &file));
  EXPECT_EQ(folder.mode & 0777 & ~0750u, 0u);
  EXPECT_EQ(file.mode & 0777, 0600u);
}

}  // namespace
}  // namespace evidence

// The evidence log's folder and file on Windows, where modes are only the
// read-only attribute.
#include <gtest/gtest.h>

#include "evidence_lines.h"
#include "platform/os/file.h"
#include "testing/basics.h"

namespace evidence {
namespace {

TEST(EvidenceAppend, CreatesFolderAndFileOnWindows) {
  testing_util::TempDir dir;
  platform::os::FileInfo folder, file;
  ASSERT_NO_FATAL_FAILURE(AppendFirstEvent(dir, &folder, &file));
  EXPECT_EQ(file.mode, 0666u);  // owner-writable: not read-only
}

}  // namespace
}  // namespace evidence

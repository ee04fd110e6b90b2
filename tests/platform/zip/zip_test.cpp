// The zip writer and reader on their own: bytes, layouts, failures.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/file.h"
#include "platform/base/io.h"
#include "platform/os/env.h"
#include "platform/zip/reader.h"
#include "platform/zip/writer.h"
#include "testing/raw_zip.h"
#include "layout_cases.h"
#include "zip_helpers.h"
#include "testing/basics.h"

namespace {

using namespace zip_testing;

// Building the archive twice from the same members must give identical bytes, so nothing in the
// output may depend on when or where it is written.
TEST(ZipWriter, SameInputsGiveSameBytes) {
  EXPECT_EQ(WriteZip(kMembers), WriteZip(kMembers));
  // Dropping the second member must change the bytes, which shows the equality above is not the
  // trivial case of a writer that ignores its input.
  EXPECT_NE(WriteZip(kMembers), WriteZip({kMembers[0]}));
}

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  std::string zip = WriteZip({});
  // Under the ZIP format an archive with no members is only the 22-byte end-of-central-directory
  // record: its 4-byte signature and 18 bytes of counts, sizes, offset and comment length, all of
  // them zero.
  EXPECT_EQ(zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

// Accepts limit bytes, then fails every write.
class FailingWriter : public platform::Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  platform::Status Write(std::string_view data) override {
    ++calls_;
    // A write that would cross the limit fails whole and records nothing. With a limit of 1000, a
    // first write of 1 MiB fails at once and written_ stays 0. Failed calls still count in calls_.
    if (written_ + data.size() > limit_) return platform::Fail("write: no space left on device");
    written_ += data.size();
    return {};
  }
  int calls() const { return calls_; }

 private:
  size_t limit_;
  size_t written_ = 0;
  int calls_ = 0;
};

TEST(ZipWriter, StreamFailureSticks) {
  FailingWriter out(1000);
  ZipWriter zip(out);
  auto w = zip.CreateMember("big");
  ASSERT_TRUE(w.has_value());
  // The 1 MiB body cannot fit in the 1000-byte stream, so this write has to report the stream's
  // own error message.
  auto s = (*w)->Write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "write: no space left on device");
  // The call count is taken once the stream has failed. The count check at the end then shows that
  // CreateMember and Close return the stored error without writing to the stream again.
  const int calls = out.calls();
  EXPECT_FALSE(zip.CreateMember("next").has_value());
  auto c = zip.Close();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "write: no space left on device");
  EXPECT_EQ(out.calls(), calls);
}

TEST(ZipReader, RecordedSizeMismatchFails) {
  testing_util::TempDir dir;
  std::string zip = WriteZip({{"m", "12345"}});
  // Raise the uncompressed size of 5 to 6 in the central directory and in
  // the data descriptor, which must agree.
  size_t central = zip.find("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  // Offset 24 in a central directory header is the uncompressed-size field, after the signature,
  // versions, flags, method, time, date, CRC-32 and compressed size. The field is little-endian,
  // so a size of 5 is its first byte.
  ASSERT_EQ(zip[central + 24], 5);
  zip[central + 24] = 6;
  size_t descriptor = zip.find("PK\x07\x08");
  ASSERT_NE(descriptor, std::string::npos);
  // Offset 12 in a data descriptor that carries its signature is the uncompressed-size field,
  // after the signature, CRC-32 and compressed size.
  ASSERT_EQ(zip[descriptor + 12], 5);
  zip[descriptor + 12] = 6;
  std::string path = dir.Write("m.zip", zip);
  auto zr = ZipReader::Open(path);
  ASSERT_TRUE(zr.has_value());
  // Open accepts the raised size because both records agree, and members() reports it. The
  // mismatch is caught only when reading yields 5 bytes where 6 were promised.
  EXPECT_EQ(zr->members()[0].uncompressed_size, 6u);
  std::string err;
  ReadMember(*zr, 0, &err);
  EXPECT_EQ(err, "zip: length mismatch");
}

// Archives whose records and directory disagree: each must be refused when
// opened, before any member is read, and the sound ones must read back.
TEST(ZipReader, LayoutMustTileTheFileAndAgreeWithTheDirectory) {
  // A case whose error is empty is a sound archive: member 0 must read back as kLayoutDataA and
  // any member 1 as kLayoutDataB.
  const auto cases = zip_cases::LayoutCases();
  const std::string& a = zip_cases::kLayoutDataA;
  const std::string& b = zip_cases::kLayoutDataB;
  testing_util::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is written to the same case.zip, replacing the one before it.
    auto zr = ZipReader::Open(dir.Write("case.zip", c.zip));
    if (!c.error.empty()) {
      ASSERT_FALSE(zr.has_value());
      EXPECT_EQ(zr.error().message(), c.error);
      EXPECT_TRUE(zr.error().Is(platform::ErrorKind::kInvalid));
      continue;
    }
    ASSERT_TRUE(zr.has_value()) << zr.error().message();
    EXPECT_EQ(ReadMember(*zr, 0), a);
    if (zr->members().size() > 1) {
      EXPECT_EQ(ReadMember(*zr, 1), b);
    }
  }
}

TEST(ZipReader, StopsOnceItsContextEnds) {
  testing_util::TempDir dir;
  std::string deflated;
  // Eight MiB of zeros deflate to a small member that inflates across many 64 KiB buffers. The
  // second read is therefore still inside the member.
  const std::string zeros(8 << 20, '\0');
  auto f = testing_util::DeflatedZipFields("zeros", zeros, &deflated);
  std::string path =
      dir.Write("z.zip", testing_util::LayOutZip(testing_util::ZipLocalHeader(f) + deflated,
                                                 {testing_util::ZipCentralHeader(f, 0)}));

  auto ended = platform::Context::WithCancel(platform::Context::Background());
  ended->Cancel();
  // A context that has already ended is refused at Open, with kind kCanceled and not kInvalid.
  auto refused = ZipReader::Open(ended, path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(platform::ErrorKind::kCanceled)) << refused.error().message();

  // Cancelled between two buffers of one member: the next read stops.
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  auto zr = ZipReader::Open(ctx, path);
  ASSERT_TRUE(zr.has_value()) << zr.error().message();
  auto member = zr->OpenMember(0);
  ASSERT_TRUE(member.has_value());
  std::vector<char> buf(64 << 10);
  // The first read runs before the cancel and must succeed, so the failure that follows comes from
  // the cancel alone.
  ASSERT_TRUE((*member)->Read(buf).has_value());
  ctx->Cancel();
  auto n = (*member)->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "context canceled");
}

TEST(ZipReader, RejectsWhatIsNoArchive) {
  testing_util::TempDir dir;
  // The inputs are empty, short text, 5000 bytes with no signature, and a record that starts with
  // the end-record signature yet is still refused. All four must give the same message and kind.
  for (std::string data : {std::string(""), std::string("hello world"), std::string(5000, 'x'),
                           std::string("PK\x05\x06", 4) + std::string(10, '\0') +
                               std::string("\x10\0\0\0\x10\0\0\0\0\0", 10)}) {
    auto zr = ZipReader::Open(dir.Write("bad.zip", data));
    ASSERT_FALSE(zr.has_value());
    EXPECT_EQ(zr.error().message(), "zip: not a valid zip file");
    EXPECT_TRUE(zr.error().Is(platform::ErrorKind::kInvalid));
  }
  // A file that does not exist is reported as kNotFound, not as an invalid archive.
  auto missing = ZipReader::Open(dir.Join("missing.zip"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound));
}

TEST(ZipMember, RegularFileFromAttributes) {
  struct Case {
    uint16_t made_by;
    uint32_t attributes;
    bool regular;
  };
  const Case cases[] = {
      {0x0314, (0100444u << 16) | 1, true},   // Unix regular
      {0x0314, (0040755u << 16) | 0x10, false},  // Unix folder
      {0x0314, 0120777u << 16, false},           // symbolic link
      {0x0314, 0020644u << 16, false},           // character device
      {0x0314, 0060644u << 16, false},           // block device
      {0x0314, 0010644u << 16, false},           // pipe
      {0x0314, 0140644u << 16, false},           // socket
      {0x0314, 0, true},                         // Unix entry without a type
      {0x0314, 0x10, false},                     // no type, MS-DOS folder bit
      {0x0014, 0x20, true},                      // MS-DOS archive bit
      {0x0014, 0x10, false},                     // MS-DOS folder
      {0x0a14, 0x10, false},                     // NTFS folder
      {0x1314, 0120755u << 16, false},           // macOS link
  };
  // Only made_by and the external attributes are set on a default member. The table shows that a
  // Unix entry whose upper bits carry no type falls back to the low MS-DOS bits, and that 0x10
  // means a folder for every host in it.
  for (const Case& c : cases) {
    platform::zip::ZipMember m;
    m.made_by = c.made_by;
    m.external_attributes = c.attributes;
    EXPECT_EQ(m.IsRegular(), c.regular) << std::hex << c.made_by << " " << c.attributes;
  }
}

}  // namespace

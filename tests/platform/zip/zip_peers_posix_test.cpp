// The zip writer and reader against other programs that read and write zip
// files (Python's zipfile, Info-ZIP's unzip and zipinfo), run as processes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "testing/testing.h"

namespace {

using namespace zip_testing;
using testing_util::RunShell;

// Runs a Python program with args.
testing_util::CommandResult Python(const testing_util::TempDir& dir,
                                   const std::string& program, const std::string& args) {
  // Each call writes the program to the same script.py in dir, overwriting the previous one. args
  // reaches the shell as written.
  std::string script = dir.Write("script.py", program);
  return RunShell("python3 " + script + " " + args);
}

// Python reads each member's metadata. Method 0 is stored and system 3 is Unix. The attribute's
// high 16 bits hold the read-only regular-file mode, and its low bit is the DOS read-only flag.
// Flag bit 3 is the data descriptor. The DOS date is the earliest it can hold, and the 0x5455
// extended-time field carries a time of 0.
TEST(ZipWriter, PythonZipfileSeesStoredReadOnlyMembersAtEpoch) {
  testing_util::TempDir dir;
  std::string path = dir.Write("a.zip", WriteZip(kMembers));
  auto r = Python(dir, R"(
import sys, zipfile, struct
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    assert i.compress_type == 0, i
    assert i.create_system == 3, i
    assert i.external_attr == (0o100444 << 16) | 1, hex(i.external_attr)
    assert i.flag_bits & 0x8, i
    assert i.date_time == (1980, 1, 1, 0, 0, 0), i.date_time
    assert i.extra == struct.pack('<HHBI', 0x5455, 5, 1, 0), i.extra
    print(i.filename, i.file_size, bool(i.flag_bits & 0x800), z.read(i).hex()[:8])
assert z.comment == b''
)",
                  path);
  ASSERT_EQ(r.status, 0) << r.out;
  // 100000 'a's plus "tail" makes 100004 bytes. The empty member prints no hex. Only the non-ASCII
  // name sets the UTF-8 name flag 0x800, and its contents "utf-8 name" are 10 bytes.
  EXPECT_EQ(r.out,
            "frames/a_0001.exr 100004 False 61616161\n"
            "frames/empty.exr 0 False \n"
            "frames/\xc3\xa9t\xc3\xa9.exr 10 True 7574662d\n");
}

TEST(ZipWriter, InfoZipToolsAcceptIt) {
  testing_util::TempDir dir;
  std::string path = dir.Write("a.zip", WriteZip(kMembers));
  // unzip -t decompresses every member and checks its CRC.
  auto t = RunShell("unzip -t " + path);
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;

  // zipinfo takes the time from the extended field, in local time; "X"
  // marks the data descriptor.
  auto info = RunShell("TZ=UTC zipinfo -T " + path);
  ASSERT_EQ(info.status, 0) << info.out;
  // The date here is the Unix epoch from the extended field, not the 1980 DOS date. "2.0 unx" is
  // the creator version and system.
  EXPECT_NE(info.out.find("-r--r--r--  2.0 unx   100004 bX stor 19700101.000000 frames/a_0001.exr"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("3 files"), std::string::npos) << info.out;
}

// Close with member "two" still open must finish it with the three bytes it got. A second Close
// fails, and so does any write through that member's writer.
TEST(ZipWriter, CloseAfterCutMemberKeepsWhatWasWritten) {
  testing_util::TempDir dir;
  platform::StringWriter out;
  ZipWriter zip(out);
  auto w = zip.CreateMember("one");
  ASSERT_TRUE(w && (*w)->Write("first").has_value());
  w = zip.CreateMember("two");
  ASSERT_TRUE(w && (*w)->Write("par").has_value());
  // The source of "two" fails here; the caller closes the writer.
  ASSERT_TRUE(zip.Close().has_value());
  EXPECT_FALSE(zip.Close().has_value());
  EXPECT_FALSE((*w)->Write("x").has_value());

  std::string path = dir.Write("cut.zip", out.data());
  auto zr = ZipReader::Open(path);
  ASSERT_TRUE(zr.has_value()) << zr.error().message();
  ASSERT_EQ(zr->members().size(), 2u);
  EXPECT_EQ(ReadMember(*zr, 0), "first");
  EXPECT_EQ(ReadMember(*zr, 1), "par");
  EXPECT_EQ(RunShell("unzip -t " + path).status, 0);
}

TEST(ZipWriter, ManyMembersUseZip64EndRecords) {
  testing_util::TempDir dir;
  platform::StringWriter out;
  ZipWriter zip(out);
  // 70000 is more members than the 16-bit count in the classic end record can hold.
  const int kCount = 70000;  // beyond the 16-bit member count
  for (int i = 0; i < kCount; ++i) {
    auto w = zip.CreateMember("f" + std::to_string(i));
    ASSERT_TRUE(w && (*w)->Write(std::to_string(i)).has_value());
  }
  ASSERT_TRUE(zip.Close().has_value());
  std::string path = dir.Write("many.zip", out.data());

  auto zr = ZipReader::Open(path);
  ASSERT_TRUE(zr.has_value()) << zr.error().message();
  ASSERT_EQ(zr->members().size(), static_cast<size_t>(kCount));
  EXPECT_EQ(zr->members()[69999].name, "f69999");
  EXPECT_EQ(ReadMember(*zr, 69999), "69999");

  // f65536 lies past the 16-bit boundary, so Python must take the count and directory from the
  // Zip64 records to find it.
  auto py = Python(dir, R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(len(z.infolist()), z.read('f65536').decode())
)",
                   path);
  EXPECT_EQ(py.out, "70000 65536\n");
  // -q keeps the output short; on failure only its first 2000 characters are shown.
  auto t = RunShell("unzip -tq " + path);
  EXPECT_EQ(t.status, 0) << t.out.substr(0, 2000);
}

TEST(ZipReader, ReadsDeflatedMembersFromPython) {
  testing_util::TempDir dir;
  std::string path = dir.Join("d.zip");
  auto py = Python(dir, R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('big.txt', 'abcdefgh' * 300000)
    z.writestr('small.txt', 'hello')
    z.writestr('empty.txt', '')
)",
                   path);
  ASSERT_EQ(py.status, 0) << py.out;
  auto zr = ZipReader::Open(path);
  ASSERT_TRUE(zr.has_value()) << zr.error().message();
  ASSERT_EQ(zr->members().size(), 3u);
  // Method 8 is deflate, so this reads Python's compressed output rather than the writer's stored
  // members.
  EXPECT_EQ(zr->members()[0].method, 8);
  std::string big;
  for (int i = 0; i < 300000; ++i) big += "abcdefgh";
  EXPECT_EQ(ReadMember(*zr, 0), big);
  EXPECT_EQ(ReadMember(*zr, 1), "hello");
  EXPECT_EQ(ReadMember(*zr, 2), "");
}

// Overwrites bytes of the archive file at the first occurrence of what.
void Patch(const std::string& path, const std::string& what, const std::string& with) {
  // Rewrites the whole file with `what`'s first occurrence overwritten by `with`. replace removes
  // exactly with.size() bytes, so the file length never changes and all offsets stay valid.
  auto data = platform::os::ReadFile(path);
  ASSERT_TRUE(data.has_value());
  size_t at = data->find(what);
  ASSERT_NE(at, std::string::npos);
  data->replace(at, with.size(), with);
  ASSERT_TRUE(platform::os::WriteFileAtomic(path, *data).has_value());
}

// The stored case changes only letter case in the data, so only the CRC can catch it. A flipped
// bit in deflated data may instead break the stream or its length, so any of the three errors is
// accepted there.
TEST(ZipReader, AlteredContentsFailTheCrcCheck) {
  testing_util::TempDir dir;
  for (std::string method : {"ZIP_STORED", "ZIP_DEFLATED"}) {
    std::string path = dir.Join(method + ".zip");
    auto py = Python(dir, "import sys, zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w', zipfile." + method + ") as z:\n"
                     "    z.writestr('a', 'A' * 5000 + 'needle' + 'B' * 5000)\n",
                     path);
    ASSERT_EQ(py.status, 0) << py.out;
    if (method == "ZIP_STORED") {
      Patch(path, "needle", "NEEDLE");
    } else {
      // Flip a byte in the middle of the compressed data.
      auto data = platform::os::ReadFile(path);
      ASSERT_TRUE(data.has_value());
      auto zr = ZipReader::Open(path);
      ASSERT_TRUE(zr.has_value());
      (*data)[30 + 1 + zr->members()[0].compressed_size / 2] ^= 0x01;
      ASSERT_TRUE(platform::os::WriteFileAtomic(path, *data).has_value());
    }
    auto zr = ZipReader::Open(path);
    ASSERT_TRUE(zr.has_value()) << zr.error().message();
    std::string err;
    ReadMember(*zr, 0, &err);
    EXPECT_TRUE(err == "zip: checksum error" || err == "zip: invalid deflate data" ||
                err == "zip: length mismatch")
        << method << ": " << err;
    if (method == "ZIP_STORED") {
      EXPECT_EQ(err, "zip: checksum error");
    }
  }
}

// Writes the archive as a sparse file: runs of zeros become holes, so a
// multi-gigabyte archive of sparse frames costs no disk.
class SparseFileWriter : public platform::Writer {
 public:
  // Writes in pieces of at most 64 KiB. A piece of only zeros is seeked over rather than written,
  // leaving a hole. pos_ counts every byte either way.
  explicit SparseFileWriter(platform::os::File& f) : f_(f) {}
  platform::Status Write(std::string_view data) override {
    size_t i = 0;
    while (i < data.size()) {
      size_t n = std::min<size_t>(data.size() - i, 1 << 16);
      std::string_view piece = data.substr(i, n);
      if (piece.find_first_not_of('\0') == std::string_view::npos) {
        if (auto s = f_.Seek(static_cast<int64_t>(n), SEEK_CUR); !s) return platform::Fail(s.error());
        pos_ += n;
      } else {
        if (auto s = f_.Write(piece); !s) return s;
        pos_ += n;
      }
      i += n;
    }
    return {};
  }
  // The archive's logical length. Seeking alone does not grow the file, so trailing holes are lost
  // unless the caller truncates the file to this length.
  int64_t pos() const { return static_cast<int64_t>(pos_); }

 private:
  platform::os::File& f_;
  uint64_t pos_ = 0;
};

TEST(ZipWriter, LargeArchiveUsesZip64) {
  if (platform::os::Getenv("TARNOVAL_LARGE_TESTS") != "1") {
    GTEST_SKIP() << "set TARNOVAL_LARGE_TESTS=1 to run";
  }
  testing_util::TempDir dir;
  // A sparse frame of 4 GiB + 1 byte needs Zip64 sizes and puts the next
  // member's offset past 4 GiB.
  const int64_t sizes[] = {(int64_t{4} << 30) + 1, 7};
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string p = dir.Join("frame" + std::to_string(i));
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Extending an empty file with ftruncate gives all zeros without writing them, so the inputs
    // are sparse too.
    ASSERT_EQ(::ftruncate(fd, sizes[i]), 0);
    ::close(fd);
    paths.push_back(p);
  }
  auto out = platform::os::File::Create(dir.Join("large.zip"));
  ASSERT_TRUE(out.has_value());
  SparseFileWriter sink(*out);
  ZipWriter zip(sink);
  for (size_t i = 0; i < paths.size(); ++i) {
    auto in = platform::os::File::OpenRead(paths[i]);
    ASSERT_TRUE(in.has_value());
    auto w = zip.CreateMember("frames/" + std::to_string(i) + ".exr");
    ASSERT_TRUE(w.has_value());
    auto n = platform::Copy(**w, *in);
    ASSERT_TRUE(n.has_value());
    // Copy returns the number of bytes it moved, which must match each input's length.
    ASSERT_EQ(*n, sizes[i]);
  }
  ASSERT_TRUE(zip.Close().has_value());
  // Restores any trailing zeros that SparseFileWriter skipped by seeking.
  ASSERT_EQ(::ftruncate(out->fd(), sink.pos()), 0);
  ASSERT_TRUE(out->Close().has_value());
  const std::string path = dir.Join("large.zip");

  auto zr = ZipReader::Open(path);
  ASSERT_TRUE(zr.has_value()) << zr.error().message();
  ASSERT_EQ(zr->members().size(), 2u);
  EXPECT_EQ(zr->members()[0].uncompressed_size, static_cast<uint64_t>(sizes[0]));
  // An offset above 0xffffffff can only come from a Zip64 field.
  EXPECT_GT(zr->members()[1].header_offset, uint64_t{0xffffffff});
  EXPECT_EQ(ReadMember(*zr, 1), std::string(7, '\0'));
  auto first = zr->OpenMember(0);
  ASSERT_TRUE(first.has_value());
  platform::DiscardWriter discard;
  // Streams all 4 GiB + 1 bytes through the reader into a sink that keeps nothing, so the member's
  // CRC and length checks run without holding the data.
  auto copied = platform::Copy(discard, **first);
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(*copied, sizes[0]);

  auto t = RunShell("unzip -t " + path);
  EXPECT_EQ(t.status, 0) << t.out;
  auto py = Python(dir, R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print([(i.filename, i.file_size) for i in z.infolist()])
print(z.testzip())
)",
                   path);
  // 4294967297 is 2^32 + 1, the size of the first frame.
  EXPECT_EQ(py.out,
            "[('frames/0.exr', 4294967297), ('frames/1.exr', 7)]\n"
            "None\n");
}

}  // namespace

// The stream follower against the file reader: whatever it judges from the
// bytes that streamed past must be what ZipReader says of the same bytes in
// a file, however the stream was cut into pieces.
#include "platform/zip/stream.h"

#include <zlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "layout_cases.h"
#include "platform/base/io.h"
#include "platform/zip/reader.h"
#include "platform/zip/writer.h"
#include "testing/raw_zip.h"
#include "testing/basics.h"

namespace {

using platform::zip::ZipMember;
using platform::zip::ZipReader;
using platform::zip::ZipStream;

// Each member's data as the sink received it.
class RecordingSink : public platform::zip::MemberSink {
 public:
  void Begin() override {
    EXPECT_FALSE(open_);
    open_ = true;
    members.emplace_back();
  }
  void Data(std::string_view data) override {
    EXPECT_TRUE(open_);
    members.back().append(data);
  }
  void End() override {
    EXPECT_TRUE(open_);
    open_ = false;
  }
  std::vector<std::string> members;

 private:
  bool open_ = false;
};

using Lengths = std::map<std::string, uint64_t, std::less<>>;

ZipStream::DataLength lengthsOf(const Lengths& lengths) {
  return [lengths](std::string_view name) -> std::optional<uint64_t> {
    auto it = lengths.find(name);
    if (it == lengths.end()) return std::nullopt;
    return it->second;
  };
}

// Writes data in pieces of step bytes (the whole at once for 0).
void writeIn(ZipStream& stream, std::string_view data, size_t step) {
  if (step == 0) step = data.size() + 1;
  for (size_t at = 0; at < data.size(); at += step) stream.Write(data.substr(at, step));
}

uint32_t crcOf(std::string_view data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// Member fields both readers fill.
void expectSameMembers(const std::vector<ZipMember>& got, const std::vector<ZipMember>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].flags, want[i].flags);
    EXPECT_EQ(got[i].crc32, want[i].crc32);
    EXPECT_EQ(got[i].compressed_size, want[i].compressed_size);
    EXPECT_EQ(got[i].uncompressed_size, want[i].uncompressed_size);
    EXPECT_EQ(got[i].header_offset, want[i].header_offset);
    EXPECT_EQ(got[i].data_offset, want[i].data_offset);
    EXPECT_EQ(got[i].external_attributes, want[i].external_attributes);
  }
}

const size_t kSteps[] = {0, 1, 7, 4093};

// The reader's table of broken and sound layouts: each is judged from the
// stream alone and fails as the reader fails, or reads back.
TEST(ZipStream, JudgesLayoutsAsTheFileReaderDoes) {
  const Lengths lengths = {{"a", zip_cases::kLayoutDataA.size()},
                           {"b", zip_cases::kLayoutDataB.size()}};
  testing_util::TempDir dir;
  size_t judged_broken = 0, broken = 0;
  for (const auto& c : zip_cases::LayoutCases()) {
    SCOPED_TRACE(c.name);
    auto zr = ZipReader::Open(dir.Write("case.zip", c.zip));
    ASSERT_EQ(zr.has_value(), c.error.empty());
    for (size_t step : kSteps) {
      SCOPED_TRACE(step);
      RecordingSink sink;
      ZipStream stream(lengthsOf(lengths), sink);
      writeIn(stream, c.zip, step);
      auto judged = stream.Finish(*platform::Context::Background());
      if (c.error.empty()) {
        ASSERT_TRUE(judged.has_value());
        ASSERT_TRUE(judged->has_value()) << judged->error().message();
        expectSameMembers(**judged, zr->members());
        ASSERT_EQ(sink.members.size(), zr->members().size());
        EXPECT_EQ(sink.members[0], zip_cases::kLayoutDataA);
        EXPECT_EQ(stream.followed()[0].crc32, crcOf(zip_cases::kLayoutDataA));
        continue;
      }
      if (step == 0) ++broken;
      if (!judged) continue;
      if (step == 0) ++judged_broken;
      ASSERT_FALSE(judged->has_value());
      EXPECT_EQ(judged->error().message(), c.error);
      EXPECT_TRUE(judged->error().Is(platform::ErrorKind::kInvalid));
    }
  }
  // The kept records suffice to tell every one of these.
  EXPECT_EQ(judged_broken, broken);
}

std::string writerArchive(const std::vector<std::pair<std::string, std::string>>& members) {
  platform::StringWriter out;
  platform::zip::ZipWriter zip(out);
  for (const auto& [name, data] : members) {
    auto w = zip.CreateMember(name);
    EXPECT_TRUE(w && (*w)->Write(data).has_value());
  }
  EXPECT_TRUE(zip.Close().has_value());
  return out.data();
}

// What the archive writer makes, with data descriptors whose lengths only
// the caller knows, is judged whole from the stream; contents altered after
// their CRC-32 was written are measured, and the reader's end-of-data check
// refuses them in the reader's words.
TEST(ZipStream, FollowsWriterArchivesAndMeasuresTheirData) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"frames/a_0001.exr", std::string(300000, 'a') + "needle"},
      {"frames/empty.exr", ""},
      {"frames/\xc3\xa9t\xc3\xa9.exr", "utf-8 name"},
  };
  Lengths lengths;
  for (const auto& [name, data] : members) lengths[name] = data.size();
  std::string zip = writerArchive(members);
  std::string altered = zip;
  altered.replace(altered.find("needle"), 6, "NEEDLE");
  testing_util::TempDir dir;
  for (const std::string* bytes : {&zip, &altered}) {
    auto zr = ZipReader::Open(dir.Write("w.zip", *bytes));
    ASSERT_TRUE(zr.has_value());
    std::string read_error;
    if (auto r = zr->OpenMember(0); r) {
      auto all = platform::ReadAll(**r);
      if (!all) read_error = all.error().message();
    }
    for (size_t step : kSteps) {
      SCOPED_TRACE(step);
      RecordingSink sink;
      ZipStream stream(lengthsOf(lengths), sink);
      writeIn(stream, *bytes, step);
      auto judged = stream.Finish(*platform::Context::Background());
      ASSERT_TRUE(judged && judged->has_value());
      expectSameMembers(**judged, zr->members());
      ASSERT_EQ(sink.members.size(), members.size());
      for (size_t i = 0; i < members.size(); ++i) {
        const auto& f = stream.followed()[i];
        EXPECT_EQ(sink.members[i].size(), members[i].second.size());
        EXPECT_EQ(f.crc32, crcOf(sink.members[i]));
        auto checked = platform::zip::CheckContents((**judged)[i], f.crc32, f.data_length);
        EXPECT_EQ(checked ? "" : checked.error().message(), i == 0 ? read_error : "");
      }
    }
    EXPECT_EQ(read_error, bytes == &zip ? "" : "zip: checksum error");
  }
}

// Past 65535 members the end records are Zip64 ones; followed with room to
// keep every header, the stream reads them as the file reader does.
TEST(ZipStream, FollowsZip64EndRecords) {
  std::vector<std::pair<std::string, std::string>> members;
  Lengths lengths;
  for (int i = 0; i < 70000; ++i) {
    members.emplace_back("f" + std::to_string(i), std::to_string(i));
    lengths[members.back().first] = members.back().second.size();
  }
  const std::string zip = writerArchive(members);
  testing_util::TempDir dir;
  auto zr = ZipReader::Open(dir.Write("many.zip", zip));
  ASSERT_TRUE(zr.has_value()) << zr.error().message();
  RecordingSink sink;
  ZipStream stream(lengthsOf(lengths), sink, 64 << 20);
  writeIn(stream, zip, 1 << 20);
  auto judged = stream.Finish(*platform::Context::Background());
  ASSERT_TRUE(judged && judged->has_value());
  expectSameMembers(**judged, zr->members());
  EXPECT_EQ(sink.members[69999], "69999");
}

// Archives the follower cannot judge alone are left to the file reader,
// never judged wrongly.
TEST(ZipStream, WhatCannotBeFollowedIsLeftToTheFile) {
  const std::string data = "some frame data";
  const std::string zip = writerArchive({{"a", data}, {"b", data}});
  std::string deflated;
  auto fd = testing_util::DeflatedZipFields("a", data, &deflated);
  struct Case {
    std::string name;
    std::string zip;
    Lengths lengths;
    size_t keep_limit = 4 << 20;
  } cases[] = {
      {"length not known", zip, {{"a", data.size()}}},
      {"length known wrongly", zip, {{"a", data.size() - 1}, {"b", data.size()}}},
      // What follows is then taken for the directory's start, and every
      // member still begins where the directory says.
      {"last length known short", zip, {{"a", data.size()}, {"b", data.size() - 2}}},
      {"deflated member",
       testing_util::LayOutZip(testing_util::ZipLocalHeader(fd) + deflated,
                               {testing_util::ZipCentralHeader(fd, 0)}),
       {}},
      {"more to keep than allowed", zip, {{"a", data.size()}, {"b", data.size()}}, 64},
      {"cut off inside a member", zip.substr(0, 40), {{"a", data.size()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    ZipStream stream(lengthsOf(c.lengths), sink, c.keep_limit);
    stream.Write(c.zip);
    auto judged = stream.Finish(*platform::Context::Background());
    if (!judged) continue;
    // Judged: only with a failure that the file reader gives as well.
    testing_util::TempDir dir;
    auto zr = ZipReader::Open(dir.Write("c.zip", c.zip));
    ASSERT_FALSE(judged->has_value());
    ASSERT_FALSE(zr.has_value());
    EXPECT_EQ(judged->error().message(), zr.error().message());
  }
}

TEST(ZipStream, EndedContextEndsTheJudgementAsInTheReader) {
  const std::string zip = writerArchive({{"a", "x"}});
  RecordingSink sink;
  ZipStream stream(lengthsOf({{"a", 1}}), sink);
  stream.Write(zip);
  auto ended = platform::Context::WithCancel(platform::Context::Background());
  ended->Cancel();
  auto judged = stream.Finish(*ended);
  ASSERT_TRUE(judged.has_value());
  ASSERT_FALSE(judged->has_value());
  EXPECT_EQ(judged->error().message(), "context canceled");
}

}  // namespace

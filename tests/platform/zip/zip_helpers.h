// What the zip tests share: members with known contents, writing them as
// an archive and reading a member back.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/io.h"
#include "platform/zip/reader.h"
#include "platform/zip/writer.h"

namespace zip_testing {

using platform::zip::ZipReader;
using platform::zip::ZipWriter;

struct Member {
  std::string name;
  std::string data;
};

inline std::string WriteZip(const std::vector<Member>& members) {
  platform::StringWriter out;
  ZipWriter zip(out);
  for (const auto& m : members) {
    auto w = zip.CreateMember(m.name);
    EXPECT_TRUE(w.has_value());
    // Two writes per member exercise the running CRC.
    EXPECT_TRUE((*w)->Write(m.data.substr(0, m.data.size() / 2)).has_value());
    EXPECT_TRUE((*w)->Write(m.data.substr(m.data.size() / 2)).has_value());
  }
  EXPECT_TRUE(zip.Close().has_value());
  return out.data();
}

inline std::string ReadMember(ZipReader& zr, size_t i, std::string* error = nullptr) {
  auto r = zr.OpenMember(i);
  if (!r) {
    if (error) *error = r.error().message();
    return "";
  }
  auto data = platform::ReadAll(**r);
  if (!data) {
    if (error) *error = data.error().message();
    return "";
  }
  EXPECT_TRUE((*r)->Close().has_value());
  return *data;
}

inline const std::vector<Member> kMembers = {
    {"frames/a_0001.exr", std::string(100000, 'a') + "tail"},
    {"frames/empty.exr", ""},
    {"frames/\xc3\xa9t\xc3\xa9.exr", "utf-8 name"},
};

}  // namespace zip_testing

// Reading back an evidence log in the writer tests: its lines, and a line
// with its time member checked and cut out.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/clock.h"
#include "testing/basics.h"

namespace evidence {

inline std::vector<std::string> Lines(const std::string& path) {
  std::string data = testing_util::ReadAll(path);
  EXPECT_TRUE(data.empty() || data.back() == '\n');
  std::vector<std::string> lines;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line with its time member checked and cut out.
inline std::string WithoutTime(const std::string& line) {
  const std::string prefix = R"({"time":")";
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  size_t end = line.find('"', prefix.size());
  std::string time = line.substr(prefix.size(), end - prefix.size());
  EXPECT_TRUE(time.ends_with("Z")) << time;
  EXPECT_TRUE(platform::ParseRFC3339(time)) << time;
  return "{" + line.substr(end + 2);
}

}  // namespace evidence

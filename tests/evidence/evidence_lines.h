// Reading back an evidence log in the writer tests: its lines, and a line
// with its time member checked and cut out; and a first event written to a
// log whose folders do not exist yet.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "evidence/writer.h"
#include "platform/base/clock.h"
#include "platform/os/file.h"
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

// Writes one event to a new log in dir, at a/b/evidence.jsonl: New creates
// nothing, Append the folders, the file and the line. What the system made
// of the folder a/b and the file comes back for the callers to check the
// modes their system gives.
inline void AppendFirstEvent(const testing_util::TempDir& dir, platform::os::FileInfo* folder,
                             platform::os::FileInfo* file) {
  const std::string path = dir.Join("a/b/evidence.jsonl");
  auto writer = New(path);
  EXPECT_FALSE(platform::os::Stat(dir.Join("a")));  // New touches nothing
  Event e;
  e.time = "caller's time is replaced";
  e.component = "agent";
  e.event = "sequence_job_created";
  ASSERT_TRUE(writer->Append(e));
  auto folder_info = platform::os::Stat(dir.Join("a/b"));
  ASSERT_TRUE(folder_info);
  ASSERT_TRUE(folder_info->is_dir);
  *folder = *folder_info;
  auto file_info = platform::os::Stat(path);
  ASSERT_TRUE(file_info);
  *file = *file_info;
  auto lines = Lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutTime(lines[0]), R"({"component":"agent","event":"sequence_job_created"})");
}

}  // namespace evidence

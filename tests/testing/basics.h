// Helpers every test may use on every platform: temporary folders, bounded
// waits, test data, environment changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace testing_util {

// A fresh folder under the system temp dir, removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (parents created) and returns its path.
  std::string Write(const std::string& name, const std::string& data) const;
  // Creates a folder (parents too) and returns its path.
  std::string MakeDir(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);

// JSON text nesting depth arrays ("[[]]" for 2) or, with objects, depth
// objects ({"a":{"a":{}}}); with open_only the closing brackets are left off.
std::string NestedJSON(int depth, bool objects = false, bool open_only = false);

// Calls done, then again every few milliseconds, until it returns true (then
// true) or timeout has passed (then false).
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// n bytes of every value, the same for the same seed.
std::string RandomBytes(size_t n, uint32_t seed);

// Sets and unsets environment variables (nullopt unsets) until the object
// goes away, then restores what they were. Not for a time when other threads
// read the environment.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testing_util

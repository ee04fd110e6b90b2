/*
 * Test helpers: TempDir makes a private folder with a random name, builds files and folders under
 * it through Join, and deletes it on destruction; NestedJSON builds deeply nested JSON text;
 * WaitUntil polls with growing pauses; RandomBytes gives repeatable data; ScopedEnv records old
 * environment values and writes them back when destroyed.
 */
#include "testing/basics.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/base/crypto.h"
#include "platform/os/env.h"

namespace testing_util {

using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
  namespace fs = std::filesystem;
  // A name that already exists leads to another of up to 100 tries; any other error ends the loop
  // and throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("tarnoval-test-" + platform::RandomHex(6));
    std::error_code ec;
    // create_directory is false when the name is taken: try another.
    if (fs::create_directory(p, ec)) {
      // Replace leaves only owner read, write and execute, whatever the umask gave.
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
      path_ = p.string();
      return;
    }
    if (ec) break;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // remove_all needs write access to each folder to delete its entries; symlinked folders are
    // skipped so nothing outside is widened.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& data) const {
  std::string p = Join(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary);
  f << data;
  return p;
}

std::string TempDir::MakeDir(const std::string& name) const {
  std::string p = Join(name);
  std::filesystem::create_directories(p);
  return p;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string NestedJSON(int depth, bool objects, bool open_only) {
  std::string open = objects ? "{\"a\":" : "[";
  std::string text;
  text.reserve(static_cast<size_t>(depth) * (open.size() + 1));
  // For depth 3 arrays this gives "[[", then "[[[]", then "[[[]]]" after two closers; with
  // open_only the pop_back leaves "[[[".
  for (int i = 1; i < depth; ++i) text += open;
  text += objects ? "{}" : "[]";
  if (open_only) text.pop_back();
  // Every level but the innermost still needs its own closing bracket.
  if (!open_only) text.append(static_cast<size_t>(depth - 1), objects ? '}' : ']');
  return text;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (done()) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Sleeps never pass the deadline, and pauses grow 1, 2, 4 … 32 ms, then stay at 50.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  // Each char keeps the low eight bits of one generator output, so a seed and n give the same
  // bytes each time.
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    // The previous value is recorded first so the destructor can write it back.
    saved_[name] = platform::os::Getenv(name);
    if (!platform::os::SetEnv(name, value)) throw std::runtime_error("cannot set " + name);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) (void)platform::os::SetEnv(name, value);
}

}  // namespace testing_util

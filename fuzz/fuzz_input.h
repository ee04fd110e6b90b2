// Helpers shared by the fuzz targets: a scratch folder for readers that take
// a path, a reader that hands input out in uneven pieces, and the check that
// turns a broken promise into a crash the fuzzer keeps.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/io.h"

namespace fuzz {

// Stops the run when a property every input must keep is broken.
inline void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A folder of its own under TMPDIR (or /tmp) for the lifetime of the
// process, removed at a normal exit.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnoval-fuzz.XXXXXX";
    Require(mkdtemp(templ.data()) != nullptr, "scratch folder created");
    path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  // Replaces the file name in this folder with data; returns its path.
  std::string Write(const std::string& name, std::string_view data) const {
    const std::string file = path_ + "/" + name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Require(fd >= 0, "scratch file opened");
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      Require(n > 0, "scratch file written");
      data.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
    return file;
  }

 private:
  std::string path_;
};

// Hands out its input in pieces of 1, 7, 64 Ki, 3 and 4093 bytes in turn, so
// readers meet every way a peer may split a stream.
class ChoppyReader : public platform::Reader {
 public:
  explicit ChoppyReader(std::string_view data) : data_(data) {}

  platform::Result<size_t> Read(std::span<char> buf) override {
    static constexpr size_t kPieces[] = {1, 7, 64 << 10, 3, 4093};
    const size_t n = std::min({buf.size(), data_.size(), kPieces[turn_++ % std::size(kPieces)]});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t turn_ = 0;
};

}  // namespace fuzz

#include "platform/base/hashing.h"

namespace platform {

Result<size_t> HashingReader::Read(std::span<char> buf) {
  auto n = src_.Read(buf);
  if (n && *n > 0) {
    sha_.Update(std::string_view(buf.data(), *n));
    bytes_ += static_cast<int64_t>(*n);
  }
  return n;
}

Status HashingWriter::Write(std::string_view data) {
  sha_.Update(data);
  bytes_ += static_cast<int64_t>(data.size());
  return dst_.Write(data);
}

}  // namespace platform

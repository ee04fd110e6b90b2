// A streaming zip writer: one forward pass into any Writer, no seeking, so an
// archive can go straight into a pipe or a request body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace platform::zip {

// Every member is stored (no compression), flagged with general-purpose bit 3
// (zero CRC and sizes in the local header, then a data descriptor), made by
// Unix with mode 0444 plus the MS-DOS read-only bit, and dated Unix time 0 in
// an extended-timestamp field (the MS-DOS fields hold 1980-01-01 00:00, their
// earliest value). Zip64 records appear only where a size, an offset or the
// member count overflows the classic fields. The same member names and
// contents therefore always give the same bytes.
//
// After a failed source read the caller still calls Close(): the stream then
// ends with a directory of the members written so far (a member cut short is
// recorded at the length it reached). A failed write to the underlying
// stream sticks: every later call returns that error. Not thread-safe.
class ZipWriter {
 public:
  explicit ZipWriter(Writer& out);
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  ~ZipWriter();

  // Ends the current member and starts a stored member named name (bytes
  // used as given; bit 11 marks names with non-ASCII bytes as UTF-8).
  // Returns the writer for its contents, valid until the next CreateMember
  // or Close.
  Result<Writer*> CreateMember(std::string_view name);

  // Ends the current member and writes the central directory and the end
  // records. Later calls fail.
  Status Close();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint16_t flags = 0;
  };
  class MemberWriter : public Writer {
   public:
    explicit MemberWriter(ZipWriter* zip) : zip_(zip) {}
    Status Write(std::string_view data) override;

   private:
    ZipWriter* zip_;
  };

  Status finishMember();
  Status writeDirectory();
  // Buffers small pieces; large ones go through unbuffered.
  Status emit(std::string_view data);
  Status flush();

  Writer& out_;
  MemberWriter member_{this};
  std::vector<Entry> entries_;
  bool in_member_ = false;
  bool closed_ = false;
  uint64_t offset_ = 0;  // bytes handed to emit so far
  std::string buf_;
  std::optional<Error> error_;  // sticky stream failure
};

}  // namespace platform::zip

// Streaming multipart/form-data (RFC 7578 on RFC 2046). The writer's byte
// layout is fixed: "--boundary" CRLF before the first part, CRLF
// "--boundary" CRLF before each later one, each header field as
// "Name: value" CRLF in the order given, a blank line, the content, and
// CRLF "--boundary--" CRLF at the end. The reader takes parts apart one
// after another through one fixed buffer: preamble and epilogue skipped,
// spaces or tabs after a boundary allowed, LF-only line ends accepted when
// the first delimiter line uses them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/io.h"

namespace platform::mime {

// Header fields of one part, in the order they were written or read. Names
// compare without regard to case.
struct MimeHeader {
  std::vector<std::pair<std::string, std::string>> fields;

  void Add(std::string name, std::string value);
  // The first value of the field, or "" when there is none.
  std::string Get(std::string_view name) const;
};

// Escapes a form name or file name for a quoted Content-Disposition parameter:
// backslash and double quote get a backslash before them; CR and LF become
// %0D and %0A, so a name can never end the header line.
std::string EscapeFormParam(std::string_view s);

// Writes a multipart/form-data body to a Writer. Not thread-safe; the
// output writer must outlive this object. Errors of the output writer are
// returned unchanged.
class MultipartWriter {
 public:
  // Uses a fresh random boundary of 60 lower-case hex digits (30 bytes).
  explicit MultipartWriter(Writer& out);
  MultipartWriter(const MultipartWriter&) = delete;
  MultipartWriter& operator=(const MultipartWriter&) = delete;

  const std::string& Boundary() const { return boundary_; }
  // Replaces the boundary; 1 to 70 characters of RFC 2046's set, and only
  // before the first part ("mime: invalid boundary length", "mime: invalid
  // boundary character", "mime: SetBoundary called after write").
  Status SetBoundary(std::string_view boundary);
  // "multipart/form-data; boundary=" and the boundary (quoted if it needs it).
  std::string ContentType() const;

  // Ends the previous part and starts one with these header fields, written
  // as given (the caller keeps CR and LF out of them). The returned writer (owned by this object) takes the part's
  // content; after the next Create* or Close writing to it fails with
  // "multipart: can't write to finished part".
  Result<Writer*> CreatePart(const MimeHeader& header);
  // A part with `Content-Disposition: form-data; name="<name>"`.
  Result<Writer*> CreateFormField(std::string_view name);
  // A part with `Content-Disposition: form-data; name="<field>";
  // filename="<file>"` and `Content-Type: application/octet-stream`.
  Result<Writer*> CreateFormFile(std::string_view field, std::string_view file_name);
  // CreateFormField and the value as content.
  Status WriteField(std::string_view name, std::string_view value);
  // Ends the last part and writes the closing delimiter. A second call does
  // nothing; Create* after Close fails with "multipart: writer closed".
  Status Close();

 private:
  class PartWriter : public Writer {
   public:
    explicit PartWriter(Writer& out) : out_(out) {}
    Status Write(std::string_view data) override;
    bool closed = false;

   private:
    Writer& out_;
  };

  Writer& out_;
  std::string boundary_;
  bool closed_ = false;
  std::vector<std::unique_ptr<PartWriter>> parts_;
};

class MultipartReader;

// One part of a body being read: its header and a Reader of its content.
// Owned by its MultipartReader; valid until the next NextPart call.
class MultipartPart : public Reader {
 public:
  const MimeHeader& header() const { return header_; }
  // The `name` parameter of Content-Disposition when the disposition type is
  // form-data; "" otherwise or when the disposition does not parse.
  const std::string& FormName() const { return form_name_; }
  // The `filename` parameter of Content-Disposition without any directory
  // part (the text after the last '/' or '\'); "" when absent.
  std::string FileName() const;

  // Reads content up to the next delimiter; 0 at the end of the part. When
  // the body ends inside the part the error is "unexpected EOF" (kind
  // kUnexpectedEOF); a failure of the underlying reader comes back unchanged.
  Result<size_t> Read(std::span<char> buf) override;

 private:
  friend class MultipartReader;
  enum class End { kNone, kBoundary, kSource };

  void Reset(MimeHeader header);
  void Scan();
  void Skip();

  MultipartReader* reader_ = nullptr;
  MimeHeader header_;
  std::string form_name_;
  std::string file_name_;
  int64_t total_ = 0;  // content bytes handed out so far
  size_t ready_ = 0;   // buffered bytes known to be content
  End end_ = End::kNone;
};

// Reads a multipart body part by part. Memory stays bounded: one buffer of
// 64 KiB plus the boundary, and at most 1 MiB of header fields per part.
// Not thread-safe; the source must outlive this object.
//
// Failures:
//   "multipart: boundary is empty"
//   "multipart: NextPart: EOF"        the body ended before the closing
//                                     delimiter (kind kUnexpectedEOF)
//   "multipart: NextPart: <error>"    the source failed (its kind kept)
//   "unexpected EOF"                  the body ended inside a part
//   "EOF"                             the body ended inside a part's header
//   "multipart: expecting a new Part; got line %q",
//   "multipart: unexpected line in Next(): %q",
//   "malformed MIME header ..."       malformed body (kind kInvalid)
//   "multipart: message too large"    header fields over the limit
//                                     (kind kTooLarge)
class MultipartReader {
 public:
  MultipartReader(Reader& source, std::string_view boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part, or nullptr after the closing delimiter. What is left of
  // the previous part is read through and dropped first. After a failure
  // every later call fails the same way.
  Result<MultipartPart*> NextPart();

 private:
  friend class MultipartPart;
  enum class LineEnd { kNone, kSource, kFull };

  Result<MultipartPart*> ReadNextPart();
  Result<MimeHeader> ReadHeader();
  Result<std::string> ReadHeaderLine(size_t& budget);
  std::string_view ReadSlice(LineEnd& end);
  bool IsBoundaryDelimiterLine(std::string_view line);
  bool IsFinalBoundary(std::string_view line) const;
  Error SourceEnded(std::string_view eof_text, ErrorKind eof_kind) const;

  // The buffer over the source.
  std::string_view Buffered() const;
  bool Ended() const { return eof_ || error_.has_value(); }
  void Fill();

  Reader& source_;
  std::string nl_;                // "\r\n", or "\n" in LF-only mode
  std::string nl_dash_boundary_;  // nl_ + "--" + boundary
  std::string dash_boundary_;     // "--" + boundary
  std::string dash_boundary_dash_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t r_ = 0;
  size_t w_ = 0;
  bool eof_ = false;
  std::optional<Error> error_;  // the source's failure, sticky

  int parts_read_ = 0;
  bool in_part_ = false;
  bool done_ = false;
  std::optional<Error> failed_;
  MultipartPart part_;
};

}  // namespace platform::mime

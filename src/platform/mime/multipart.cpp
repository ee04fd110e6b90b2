/*
 * Writes and reads multipart/form-data bodies. MultipartWriter writes each part's delimiter and
 * header when the part is created, then hands back a PartWriter that writes straight to the shared
 * output until the next part or Close finishes it. MultipartReader owns one buffer over the source
 * and one MultipartPart that it reuses for every part. NextPart skips what is left of the current
 * part, reads lines up to a delimiter, parses the header and resets the part. The part's Read and
 * Skip then use Scan to release buffered bytes up to the next delimiter, refilling through the
 * reader.
 */
#include "platform/mime/multipart.h"

#include <algorithm>
#include <cstring>

#include "platform/base/crypto.h"
#include "platform/mime/media_type.h"
#include "platform/base/strings.h"

namespace platform::mime {
namespace {

// Read buffer size; the reader adds the boundary length to it, so a whole delimiter plus the bytes
// that decide it always fit.
constexpr size_t kBufferSize = 64 << 10;
// Limits one part's header lines, line ends not counted, through the budget that ReadHeaderLine
// shares.
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr int kMaxHeaderFields = 10000;

std::unexpected<Error> Malformed(std::string message) {
  return Fail(std::move(message), ErrorKind::kInvalid);
}

std::unexpected<Error> TooLarge() {
  return Fail("multipart: message too large", ErrorKind::kTooLarge);
}

// RFC 7230 tchar: the bytes a header field name may have.
bool IsFieldNameByte(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Accepts tab, printable ASCII and any byte from 0x80 up; other controls and DEL make the line
// malformed.
bool IsFieldValueByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= 0x20 && u != 0x7f) || u == '\t';
}

std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view SkipSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// +1: buf (which starts with prefix) holds a delimiter, -1: it does not,
// 0: more input decides.
int MatchAfterPrefix(std::string_view buf, std::string_view prefix, bool ended) {
  // With prefix "\r\n--b": "\r\n--b\r\n" and "\r\n--b--" are delimiters, and "\r\n--bx" is
  // content. "\r\n--b-" waits for one more byte, but counts as content once input has ended; an
  // exact "\r\n--b" at the end of input is a delimiter.
  if (buf.size() == prefix.size()) return ended ? +1 : 0;
  char c = buf[prefix.size()];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return +1;
  if (c == '-') {
    if (buf.size() == prefix.size() + 1) return ended ? -1 : 0;
    if (buf[prefix.size() + 1] == '-') return +1;
  }
  return -1;
}

}  // namespace

// ---- header --------------------------------------------------------------

void MimeHeader::Add(std::string name, std::string value) {
  fields.emplace_back(std::move(name), std::move(value));
}

// Returns the first field whose name matches ignoring ASCII case, or an empty string when none
// does.
std::string MimeHeader::Get(std::string_view name) const {
  for (const auto& [key, value] : fields) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return {};
}

// Backslash and quote gain a backslash, and CR and LF become %0D and %0A, so a"b becomes a\"b.
std::string EscapeFormParam(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// ---- writer --------------------------------------------------------------

Status MultipartWriter::PartWriter::Write(std::string_view data) {
  // A part is closed once a later part is created or the writer closes, so its data can't land
  // inside a later part.
  if (closed) return Fail("multipart: can't write to finished part", ErrorKind::kClosed);
  return out_.Write(data);
}

MultipartWriter::MultipartWriter(Writer& out) : out_(out), boundary_(RandomHex(30)) {}

Status MultipartWriter::SetBoundary(std::string_view boundary) {
  // The boundary may change only before the first part, because every delimiter already written
  // uses it.
  if (!parts_.empty()) return Fail("mime: SetBoundary called after write", ErrorKind::kInvalid);
  if (boundary.empty() || boundary.size() > 70) {
    return Fail("mime: invalid boundary length", ErrorKind::kInvalid);
  }
  for (size_t i = 0; i < boundary.size(); ++i) {
    char c = boundary[i];
    // Allowed are letters, digits, the listed punctuation, and space anywhere except last.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("'()+_,-./:=?").find(c) != std::string_view::npos ||
              (c == ' ' && i + 1 != boundary.size());
    if (!ok) return Fail("mime: invalid boundary character", ErrorKind::kInvalid);
  }
  boundary_ = boundary;
  return {};
}

std::string MultipartWriter::ContentType() const {
  // Quotes the boundary when it holds a separator or a space, so a b goes out as "a b".
  bool quote = boundary_.find_first_of(R"(()<>@,;:\"/[]?= )") != std::string::npos;
  return "multipart/form-data; boundary=" + (quote ? "\"" + boundary_ + "\"" : boundary_);
}

Result<Writer*> MultipartWriter::CreatePart(const MimeHeader& header) {
  if (closed_) return Fail("multipart: writer closed", ErrorKind::kClosed);
  // Every delimiter after the first starts with CRLF, which ends the previous part, so part data
  // need not end with a line end.
  std::string head = (parts_.empty() ? "--" : "\r\n--") + boundary_ + "\r\n";
  for (const auto& [name, value] : header.fields) head += name + ": " + value + "\r\n";
  head += "\r\n";
  // The previous part is finished before anything is written, so its writer fails from here on.
  if (!parts_.empty()) parts_.back()->closed = true;
  // Parts stay owned by parts_, keeping returned pointers valid. A part whose head failed to write
  // is kept closed and is not returned.
  parts_.push_back(std::make_unique<PartWriter>(out_));
  if (auto s = out_.Write(head); !s) {
    parts_.back()->closed = true;
    return Fail(s.error());
  }
  return parts_.back().get();
}

Result<Writer*> MultipartWriter::CreateFormField(std::string_view name) {
  MimeHeader header;
  header.Add("Content-Disposition", "form-data; name=\"" + EscapeFormParam(name) + "\"");
  return CreatePart(header);
}

Result<Writer*> MultipartWriter::CreateFormFile(std::string_view field, std::string_view file_name) {
  MimeHeader header;
  header.Add("Content-Disposition", "form-data; name=\"" + EscapeFormParam(field) +
                                        "\"; filename=\"" + EscapeFormParam(file_name) + "\"");
  header.Add("Content-Type", "application/octet-stream");
  return CreatePart(header);
}

Status MultipartWriter::WriteField(std::string_view name, std::string_view value) {
  auto part = CreateFormField(name);
  if (!part) return Fail(part.error());
  return (*part)->Write(value);
}

Status MultipartWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  if (!parts_.empty()) parts_.back()->closed = true;
  // The closing delimiter is written even when no part was created.
  return out_.Write("\r\n--" + boundary_ + "--\r\n");
}

// ---- part ----------------------------------------------------------------

std::string MultipartPart::FileName() const {
  // Drops any directory split off by '/' or '\', so "C:\dir\a.txt" gives "a.txt".
  size_t slash = file_name_.find_last_of("/\\");
  return slash == std::string::npos ? file_name_ : file_name_.substr(slash + 1);
}

void MultipartPart::Reset(MimeHeader header) {
  header_ = std::move(header);
  form_name_.clear();
  file_name_.clear();
  // A disposition that fails to parse leaves both names empty; the name comes only from a
  // form-data disposition, the file name from any.
  if (auto disposition = ParseMediaType(header_.Get("Content-Disposition"))) {
    if (disposition->type == "form-data") form_name_ = disposition->Param("name");
    file_name_ = disposition->Param("filename");
  }
  // Scan relies on total_ being 0 to recognise a delimiter with no line end before it.
  total_ = 0;
  ready_ = 0;
  end_ = End::kNone;
}

// Finds how much of the buffered input is content: everything before a
// delimiter ("\r\n--boundary" followed by "--", space, tab, CR, LF or the
// end of input; a bare "--boundary" at the very start of an empty part)
// and before a tail that could still grow into one.
void MultipartPart::Scan() {
  MultipartReader& r = *reader_;
  const std::string_view dash = r.dash_boundary_;
  const std::string_view nl_dash = r.nl_dash_boundary_;
  // The ready_ bytes at the read position are content, and end_ says what follows them; Fill runs
  // only when ready_ is 0, because it moves the buffer.
  while (ready_ == 0 && end_ == End::kNone) {
    std::string_view buf = r.Buffered();
    const bool ended = r.Ended();
    const End source_end = ended ? End::kSource : End::kNone;
    auto decide = [&](size_t n, End end) {
      ready_ = n;
      end_ = end;
    };
    auto match = [&](size_t at, std::string_view prefix) {
      switch (MatchAfterPrefix(buf.substr(at), prefix, ended)) {
        case -1: decide(at + prefix.size(), End::kNone); break;
        case 0: decide(at, End::kNone); break;
        default: decide(at, End::kBoundary); break;
      }
    };
    if (total_ == 0 && buf.starts_with(dash)) {
      // A part with no content, whose delimiter follows the header with no line end of its own.
      match(0, dash);
    } else if (total_ == 0 && dash.starts_with(buf)) {
      // The input so far could still become that bare delimiter, or is empty: wait for more input
      // or end with the source.
      decide(0, source_end);
    } else if (size_t i = buf.find(nl_dash); i != std::string_view::npos) {
      // Content runs up to the candidate, or through its prefix when the following bytes show it
      // is not a delimiter, so the next scan looks past it.
      match(i, nl_dash);
    } else if (nl_dash.starts_with(buf)) {
      // The whole buffer may be the start of a delimiter, so nothing is content yet.
      decide(0, source_end);
    } else if (size_t j = buf.rfind(nl_dash[0]);
               j != std::string_view::npos && nl_dash.starts_with(buf.substr(j))) {
      // The tail from the last CR (LF in LF-only mode) could still grow into a delimiter, so only
      // what precedes it is released. j is never 0 here, because that case is caught just above.
      decide(j, End::kNone);
    } else {
      // No delimiter can start in buf, so all of it is content; at the end of input the part then
      // ends with the source.
      decide(buf.size(), source_end);
    }
    // Once Ended() is true every branch above decides, so this loop always stops.
    if (ready_ == 0 && end_ == End::kNone) r.Fill();
  }
}

Result<size_t> MultipartPart::Read(std::span<char> buf) {
  Scan();
  // At a delimiter the part ends with 0. Otherwise the source stopped first, reported as its
  // stored error or as unexpected EOF.
  if (ready_ == 0) {
    if (end_ == End::kBoundary) return size_t{0};
    return Fail(reader_->SourceEnded("unexpected EOF", ErrorKind::kUnexpectedEOF));
  }
  MultipartReader& r = *reader_;
  // Copies no more than ready_ bytes, so delimiter bytes are never handed out.
  size_t n = std::min(buf.size(), ready_);
  std::memcpy(buf.data(), r.buf_.get() + r.r_, n);
  r.r_ += n;
  ready_ -= n;
  total_ += static_cast<int64_t>(n);
  return n;
}

// Consumes the remaining content without copying and stops at the delimiter or at the end of the
// source, where NextPart then meets any error.
void MultipartPart::Skip() {
  for (;;) {
    Scan();
    if (ready_ == 0) return;
    reader_->r_ += ready_;
    total_ += static_cast<int64_t>(ready_);
    ready_ = 0;
  }
}

// ---- reader --------------------------------------------------------------

MultipartReader::MultipartReader(Reader& source, std::string_view boundary)
    : source_(source),
      nl_("\r\n"),
      nl_dash_boundary_("\r\n--" + std::string(boundary)),
      dash_boundary_("--" + std::string(boundary)),
      dash_boundary_dash_("--" + std::string(boundary) + "--"),
      buf_(std::make_unique_for_overwrite<char[]>(kBufferSize + boundary.size())),
      cap_(kBufferSize + boundary.size()) {
  // The single part gets a way back to the buffer; NextPart returns this same object for every
  // part.
  part_.reader_ = this;
}

std::string_view MultipartReader::Buffered() const {
  return std::string_view(buf_.get() + r_, w_ - r_);
}

void MultipartReader::Fill() {
  if (Ended()) return;
  if (r_ > 0) {
    // Moves the unread bytes to the front; views from Buffered or ReadSlice become stale here.
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  // A buffer full of unread bytes leaves nowhere to read into, so the call does nothing.
  if (w_ == cap_) return;
  // Does one read per call: an error is kept in error_, and a zero-byte read marks the end of
  // input.
  auto n = source_.Read(std::span<char>(buf_.get() + w_, cap_ - w_));
  if (!n) {
    error_ = n.error();
  } else if (*n == 0) {
    eof_ = true;
  } else {
    w_ += *n;
  }
}

Error MultipartReader::SourceEnded(std::string_view eof_text, ErrorKind eof_kind) const {
  // A stored source error is reported in place of the plain end-of-input text.
  if (error_) return *error_;
  return Error(std::string(eof_text), eof_kind);
}

// The next line with its '\n', consumed from the buffer and valid until the
// next Fill. Without a '\n' it is what is left, and end tells why.
std::string_view MultipartReader::ReadSlice(LineEnd& end) {
  size_t scanned = 0;
  for (;;) {
    std::string_view b = Buffered();
    // scanned skips the bytes already searched before the last Fill.
    if (size_t i = b.find('\n', scanned); i != std::string_view::npos) {
      r_ += i + 1;
      end = LineEnd::kNone;
      return b.substr(0, i + 1);
    }
    scanned = b.size();
    // With no newline and no way to get one, the rest is consumed, and end tells whether input
    // ended or the line filled the buffer.
    if (Ended() || b.size() == cap_) {
      r_ = w_;
      end = Ended() ? LineEnd::kSource : LineEnd::kFull;
      return b;
    }
    Fill();
  }
}

bool MultipartReader::IsBoundaryDelimiterLine(std::string_view line) {
  if (!line.starts_with(dash_boundary_)) return false;
  std::string_view rest = SkipSpaceTab(line.substr(dash_boundary_.size()));
  // A first delimiter line ending in a bare LF switches to LF-only mode.
  if (parts_read_ == 0 && rest == "\n") {
    nl_ = "\n";
    // Delimiters inside content are then searched for as "\n--boundary".
    nl_dash_boundary_.erase(0, 1);
  }
  // Only space or tab may sit between the boundary and the line end; in LF-only mode a CRLF line
  // no longer matches.
  return rest == nl_;
}

bool MultipartReader::IsFinalBoundary(std::string_view line) const {
  if (!line.starts_with(dash_boundary_dash_)) return false;
  std::string_view rest = SkipSpaceTab(line.substr(dash_boundary_dash_.size()));
  // The closing delimiter may end with the line end or with the end of input.
  return rest.empty() || rest == nl_;
}

Result<MultipartPart*> MultipartReader::NextPart() {
  // Results are sticky: after a failure each call gives the same error, and after the final
  // delimiter each gives nullptr.
  if (failed_) return Fail(*failed_);
  if (done_) return nullptr;
  auto part = ReadNextPart();
  if (!part) {
    failed_ = part.error();
  } else if (*part == nullptr) {
    done_ = true;
  }
  return part;
}

Result<MultipartPart*> MultipartReader::ReadNextPart() {
  if (in_part_) {
    // Skips whatever the caller left unread, leaving the buffer at the line end that begins the
    // next delimiter.
    part_.Skip();
    in_part_ = false;
  }
  if (dash_boundary_ == "--") return Malformed("multipart: boundary is empty");
  bool expect_new_part = false;
  for (;;) {
    LineEnd end;
    std::string_view line = ReadSlice(end);
    // A final delimiter without a line end at the very end of input closes the body.
    if (end == LineEnd::kSource && eof_ && IsFinalBoundary(line)) return nullptr;
    // A line longer than the buffer fails as too large.
    if (end == LineEnd::kFull) {
      return Fail("multipart: NextPart: bufio: buffer full", ErrorKind::kTooLarge);
    }
    if (end == LineEnd::kSource) {
      return Fail(SourceEnded("EOF", ErrorKind::kUnexpectedEOF).Wrap("multipart: NextPart"));
    }
    if (IsBoundaryDelimiterLine(line)) {
      ++parts_read_;
      auto header = ReadHeader();
      if (!header) return Fail(header.error());
      part_.Reset(std::move(*header));
      in_part_ = true;
      return &part_;
    }
    if (IsFinalBoundary(line)) return nullptr;
    // After a lone line end, only a delimiter may follow.
    if (expect_new_part) {
      return Malformed("multipart: expecting a new Part; got line " + Quote(line));
    }
    // Lines before the first delimiter are preamble and are ignored.
    if (parts_read_ == 0) continue;  // preamble
    if (line == nl_) {
      // The line end that belongs to the next delimiter.
      expect_new_part = true;
      continue;
    }
    return Malformed("multipart: unexpected line in Next(): " + Quote(line));
  }
}

// One header line without its line end. The end of input before any byte is
// "EOF"; a last line without a line end is returned as it is.
Result<std::string> MultipartReader::ReadHeaderLine(size_t& budget) {
  std::string line;
  size_t scanned = 0;
  for (;;) {
    std::string_view b = Buffered();
    if (size_t i = b.find('\n', scanned); i != std::string_view::npos) {
      line.append(b.substr(0, i));
      r_ += i + 1;
      // A CR is dropped only when it comes right before the LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      break;
    }
    if (Ended()) {
      if (b.empty() && line.empty()) {
        return Fail(SourceEnded("EOF", ErrorKind::kUnexpectedEOF));
      }
      line.append(b);
      r_ = w_;
      break;
    }
    if (b.size() == cap_) {  // a long line: keep what is there and read on
      line.append(b);
      r_ = w_;
      scanned = 0;
      // The budget is checked while the line grows, so an endless line stops at the budget rather
      // than at the end of input.
      if (line.size() > budget) return TooLarge();
    } else {
      scanned = b.size();
    }
    Fill();
  }
  if (line.size() > budget) return TooLarge();
  // One budget is shared by all lines of a header through the reference.
  budget -= line.size();
  return line;
}

Result<MimeHeader> MultipartReader::ReadHeader() {
  MimeHeader header;
  size_t budget = kMaxHeaderBytes;
  auto peek_byte = [&]() -> int {
    if (r_ == w_) Fill();
    // Shows the next byte without consuming it, refilling an empty buffer; -1 means the input
    // ended or failed.
    return r_ < w_ ? static_cast<unsigned char>(buf_[r_]) : -1;
  };
  // A header can't begin with a folded line; the line is read only to quote it in the message.
  if (int c = peek_byte(); c == ' ' || c == '\t') {
    auto line = ReadHeaderLine(budget);
    if (!line) return Fail(line.error());
    return Malformed("malformed MIME header initial line: " + *line);
  }
  for (;;) {
    auto line = ReadHeaderLine(budget);
    if (!line) return Fail(line.error());
    // The blank line ends the header and leaves the read position at the part's content.
    if (line->empty()) return header;
    if (line->find(':') == std::string::npos) {
      return Malformed("malformed MIME header: missing colon: " + Quote(*line));
    }
    // Folded continuation lines join with one space.
    std::string kv(TrimSpaceTab(*line));
    // "X: a" followed by "  b" becomes "X: a b"; a failing continuation read just ends the
    // folding.
    for (int c = peek_byte(); c == ' ' || c == '\t'; c = peek_byte()) {
      auto more = ReadHeaderLine(budget);
      if (!more) break;
      kv += ' ';
      kv += TrimSpaceTab(*more);
    }
    size_t colon = kv.find(':');
    std::string_view key = std::string_view(kv).substr(0, colon);
    std::string_view value = std::string_view(kv).substr(colon + 1);
    // The name must be non-empty tchars, so "Name : v" fails on its space; the value is checked
    // whole, including any continuations.
    if (key.empty() || !std::ranges::all_of(key, IsFieldNameByte) ||
        !std::ranges::all_of(value, IsFieldValueByte)) {
      return Malformed("malformed MIME header line: " + kv);
    }
    // A header holds at most kMaxHeaderFields fields; one more counts as too large.
    if (header.fields.size() >= kMaxHeaderFields) return TooLarge();
    // Leading space and tab are dropped from the value, and repeated names are kept in their
    // order.
    header.Add(std::string(key), std::string(SkipSpaceTab(value)));
  }
}

}  // namespace platform::mime

// Multipart writer and reader, media types.
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/mime/media_type.h"
#include "platform/mime/multipart.h"
#include "platform/base/strings.h"
#include "testing/basics.h"
#include "multipart_bodies.h"

namespace platform::mime {
namespace {

// Hands out a string in reads of at most `chunk` bytes, then an optional
// error instead of the clean end.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string data, size_t chunk, std::optional<Error> end = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // At the end of the data, every further call fails with the stored error, or returns 0 when
    // there is none, because pos_ no longer moves.
    if (pos_ == data_.size()) {
      if (end_) return Fail(*end_);
      return size_t{0};
    }
    // A chunk of 1 hands out one byte per read; SIZE_MAX hands out as much as the caller's buffer
    // holds.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  std::optional<Error> end_;
  size_t pos_ = 0;
};

// Reads a whole body into "[name|file|content]" items, ending in "end" or
// "error: <message>". Parts named "extra" are left unread.
std::string Transcript(const std::string& body, const std::string& boundary, size_t chunk,
                       std::optional<Error> end = std::nullopt) {
  ChunkReader source(body, chunk, std::move(end));
  MultipartReader reader(source, boundary);
  std::string out;
  for (;;) {
    auto part = reader.NextPart();
    if (!part) return out + "error: " + part.error().message();
    if (*part == nullptr) return out + "end";
    MultipartPart& p = **part;
    // The part is left unread, so the next NextPart must skip the rest of its content itself.
    if (p.FormName() == "extra") {
      out += "[extra|skipped]";
      continue;
    }
    auto content = ReadAll(p);
    // A content error is shown inside the brackets and the loop goes on to NextPart, which reports
    // its own error.
    out += "[" + p.FormName() + "|" + p.FileName() + "|" +
           (content ? *content : "error: " + content.error().message()) + "]";
  }
}

// ---- writer --------------------------------------------------------------

TEST(MultipartWriterTest, WritesGoByteLayout) {
  StringWriter out;
  MultipartWriter w(out);
  // A fixed boundary makes the bytes predictable; it has to be set before anything is written.
  ASSERT_TRUE(w.SetBoundary("b0undary"));
  EXPECT_EQ(w.ContentType(), "multipart/form-data; boundary=b0undary");
  ASSERT_TRUE(w.WriteField("manifest", "{\"a\":1}\n"));
  auto file = w.CreateFormFile("payload", R"(it"em\1.zip)");
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("PK"));
  ASSERT_TRUE((*file)->Write("\x03\x04"));
  ASSERT_TRUE(w.Close());
  // The first delimiter has no leading CRLF. Later ones start with a CRLF that belongs to the
  // delimiter, not to the content. Only the file part gets a Content-Type line, the two writes
  // join with nothing between them, and the close delimiter ends in "--" and CRLF.
  EXPECT_EQ(out.data(),
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"manifest\"\r\n"
            "\r\n"
            "{\"a\":1}\n"
            "\r\n--b0undary\r\n"
            "Content-Disposition: form-data; name=\"payload\"; filename=\"it\\\"em\\\\1.zip\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "PK\x03\x04"
            "\r\n--b0undary--\r\n");
}

TEST(MultipartWriterTest, RandomBoundaryAndMisuse) {
  StringWriter out;
  MultipartWriter a(out), b(out);
  // A random boundary is 60 characters, all lowercase hex digits.
  EXPECT_EQ(a.Boundary().size(), 60u);
  EXPECT_TRUE(std::ranges::all_of(a.Boundary(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }));
  // Two writers on the same output still get different boundaries.
  EXPECT_NE(a.Boundary(), b.Boundary());
  EXPECT_EQ(a.ContentType(), "multipart/form-data; boundary=" + a.Boundary());

  // Lengths 0 and 71 are refused; 70 is the longest accepted.
  EXPECT_EQ(a.SetBoundary("").error().message(), "mime: invalid boundary length");
  EXPECT_EQ(a.SetBoundary(std::string(71, 'x')).error().message(), "mime: invalid boundary length");
  // A trailing space is refused, but an inner space is allowed and makes ContentType quote the
  // boundary.
  EXPECT_EQ(a.SetBoundary("ends in space ").error().message(), "mime: invalid boundary character");
  ASSERT_TRUE(a.SetBoundary("has space"));
  EXPECT_EQ(a.ContentType(), "multipart/form-data; boundary=\"has space\"");

  auto first = a.CreateFormField("one");
  ASSERT_TRUE(first);
  // Once a part has been created the boundary can no longer change.
  EXPECT_EQ(a.SetBoundary("late").error().message(), "mime: SetBoundary called after write");
  ASSERT_TRUE(a.CreateFormField("two"));
  // Creating "two" finishes "one", so writing through the old part fails.
  EXPECT_EQ((*first)->Write("x").error().message(), "multipart: can't write to finished part");
  ASSERT_TRUE(a.Close());
  // Closing twice succeeds; only creating parts after Close fails.
  ASSERT_TRUE(a.Close());
  EXPECT_EQ(a.CreateFormField("three").error().message(), "multipart: writer closed");
}

TEST(MultipartWriterTest, EscapesFormParams) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"item-1", "item-1"},
      {R"(a"b)", R"(a\"b)"},
      {R"(C:\x)", R"(C:\\x)"},
      {"a\r\nContent-Type: x", "a%0D%0AContent-Type: x"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  // Quote and backslash get a backslash, and CR and LF are percent-encoded so a value cannot end
  // the header line and start a new one. UTF-8 bytes pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(EscapeFormParam(c.in), c.want) << c.in;
}

TEST(MultipartWriterTest, OutputErrorsComeBackUnchanged) {
  Pipe pipe;
  // The pipe's read side is closed with an error, so the writer's first write fails.
  // CreateFormField already writes at creation and returns that error without a prefix.
  pipe.CloseRead(Error("peer went away", ErrorKind::kClosed));
  MultipartWriter w(pipe.writer());
  EXPECT_EQ(w.CreateFormField("manifest").error().message(), "peer went away");
}

// ---- media types ---------------------------------------------------------

TEST(MediaTypeTest, ParsesTypesParametersAndContinuations) {
  struct Case {
    std::string in;
    std::string want;  // type and params as "type;k=v;k=v", or the error
  } cases[] = {
      {"multipart/form-data; boundary=abc", "multipart/form-data;boundary=abc"},
      {" Multipart/Form-Data ; BOUNDARY=\"a b;c\"", "multipart/form-data;boundary=a b;c"},
      {"form-data; name=\"payload\"; filename=\"it\\\"em.zip\"",
       "form-data;filename=it\"em.zip;name=payload"},
      {R"(form-data; filename="C:\dir\f.zip")", R"(form-data;filename=C:\dir\f.zip)"},
      {"text/plain;", "text/plain"},
      {"form-data; filename*=UTF-8''caf%C3%A9.zip", "form-data;filename=caf\xc3\xa9.zip"},
      {"form-data; name*0=\"pay\"; name*1=\"load\"", "form-data;name=payload"},
      {"form-data; name=\"\"", "form-data;name="},
      {"", "mime: no media type"},
      {"; boundary=x", "mime: no media type"},
      {"multipart", "multipart"},
      {"multipart form-data", "mime: expected slash after first token"},
      {"multipart/", "mime: expected token after slash"},
      {"multipart/form-data/x", "mime: unexpected content after media subtype"},
      {"multipart/form-data; boundary", "mime: invalid media parameter"},
      {"multipart/form-data; boundary=\"open", "mime: invalid media parameter"},
      {"multipart/form-data; boundary=", "mime: invalid media parameter"},
      {"multipart/form-data; a=1; A=2", "mime: duplicate parameter name"},
      {"multipart/form-data; a=1; A=1", "multipart/form-data;a=1"},
  };
  for (const auto& c : cases) {
    auto m = ParseMediaType(c.in);
    std::string got;
    if (!m) {
      got = m.error().message();
      // Every parse failure is of kind kInvalid.
      EXPECT_TRUE(m.error().Is(ErrorKind::kInvalid));
    } else {
      got = m->type;
      // Parameters come out sorted by name, as "filename" before "name" shows. Type and parameter
      // names are lowercased, and quoted values lose their quotes and escapes. RFC 2231 forms
      // (charset-prefixed percent encoding, numbered continuations) become plain names. A name
      // repeated in another case fails only when the values differ.
      for (const auto& [k, v] : m->params) got += ";" + k + "=" + v;
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(MediaTypeTest, FormDataBoundary) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"MULTIPART/FORM-DATA; Boundary=\"q u\"", "q u"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
  };
  // Only multipart/form-data with exactly one non-empty boundary gives a value; a repeated
  // boundary fails parsing and so gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(FormDataBoundary(c.in), c.want) << c.in;
}

// ---- reader --------------------------------------------------------------

const std::string kManifest =
    "Content-Disposition: form-data; name=\"manifest\"\r\n\r\n{\"a\":1}\n";
const std::string kPayload =
    "Content-Disposition: form-data; name=\"payload\"; filename=\"x.zip\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\nZIP";

// In "LF line ends", part a's delimiter is "\n--b", so the "\r\n" before it stays content as
// "A\r\n". A header cut off early gives a bare "error: EOF", while other early ends carry the
// "multipart: NextPart: " prefix. Lines past the reader's buffer or headers past the size limit
// fail with their own messages.
TEST(MultipartReaderTest, EdgeCases) {
  struct Case {
    std::string name, boundary, body, want;
  } cases[] = {
      {"in order", "b", "--b\r\n" + kManifest + "\r\n--b\r\n" + kPayload + "\r\n--b--\r\n",
       "[manifest||{\"a\":1}\n][payload|x.zip|ZIP]end"},
      {"payload first", "b", "--b\r\n" + kPayload + "\r\n--b\r\n" + kManifest + "\r\n--b--\r\n",
       "[payload|x.zip|ZIP][manifest||{\"a\":1}\n]end"},
      {"extra part skipped unread", "b",
       "--b\r\nContent-Disposition: form-data; name=\"extra\"\r\n\r\n" + std::string(200000, 'x') +
           "\r\n--b\r\n" + kPayload + "\r\n--b--\r\n",
       "[extra|skipped][payload|x.zip|ZIP]end"},
      {"preamble and epilogue", "b",
       "preamble\r\n\r\n--b\r\n" + kPayload + "\r\n--b--\r\nepilogue\r\n--b\r\n",
       "[payload|x.zip|ZIP]end"},
      {"transport padding", "b", "--b \t\r\n" + kPayload + "\r\n--b\t\r\n" + kManifest + "\r\n--b-- \r\n",
       "[payload|x.zip|ZIP][manifest||{\"a\":1}\n]end"},
      {"LF line ends", "b",
       "--b\nContent-Disposition: form-data; name=\"a\"\n\nA\r\n\n--b\n"
       "Content-Disposition: form-data; name=\"b\"\n\nB\n--b--\n",
       "[a||A\r\n][b||B]end"},
      {"closing delimiter without line end", "b", "--b\r\n" + kPayload + "\r\n--b--",
       "[payload|x.zip|ZIP]end"},
      {"empty contents", "b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n--b--\r\n",
       "[a||][b||]end"},
      {"delimiter look-alikes are content", "b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n--bb\r\n--bx\n--b\r\n--b-x\r\n--\r\n--b--\r\n",
       "[a||--bb\r\n--bx\n--b\r\n--b-x\r\n--]end"},
      {"names and headers without regard to case", "b",
       "--b\r\ncontent-disposition: FORM-DATA; NAME=\"manifest\"; FileName=\"/dir/m.json\"\r\n"
       "\r\n{}\r\n--b--\r\n",
       "[manifest|m.json|{}]end"},
      {"folded header line", "b",
       "--b\r\nContent-Disposition: form-data;\r\n\t name=\"a\"\r\n\r\nA\r\n--b--\r\n", "[a||A]end"},
      {"other disposition has no form name", "b",
       "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nA\r\n--b\r\n\r\nB\r\n--b--\r\n",
       "[||A][||B]end"},
      {"truncated inside a part", "b", "--b\r\n" + kPayload + "\r\n--b\r\n" + kManifest.substr(0, 55),
       "[payload|x.zip|ZIP][manifest||error: unexpected EOF]error: multipart: NextPart: EOF"},
      {"truncated after a line end", "b", "--b\r\n" + kPayload + "\r\n",
       "[payload|x.zip|error: unexpected EOF]error: multipart: NextPart: EOF"},
      {"truncated before the closing delimiter", "b", "--b\r\n" + kPayload + "\r\n--b",
       "[payload|x.zip|ZIP]error: multipart: NextPart: EOF"},
      {"truncated inside a header", "b", "--b\r\nContent-Disposition: form-data", "error: EOF"},
      {"empty body", "b", "", "error: multipart: NextPart: EOF"},
      {"empty boundary", "", "--\r\n\r\nA\r\n----\r\n", "error: multipart: boundary is empty"},
      {"garbage after a part", "b", "--b\r\n" + kPayload + "\r\n--b\rX\n",
       "[payload|x.zip|ZIP]error: multipart: expecting a new Part; got line \"--b\\rX\\n\""},
      {"header without colon", "b", "--b\r\nBogus\r\n\r\nA\r\n--b--\r\n",
       "error: malformed MIME header: missing colon: \"Bogus\""},
      {"bad header name", "b", "--b\r\nBad Name: x\r\n\r\nA\r\n--b--\r\n",
       "error: malformed MIME header line: Bad Name: x"},
      {"header starting with a space", "b", "--b\r\n Content-Type: x\r\n\r\nA\r\n--b--\r\n",
       "error: malformed MIME header initial line:  Content-Type: x"},
      {"header over the size limit", "b", "--b\r\nX: " + std::string(1100000, 'v') + "\r\n\r\n",
       "error: multipart: message too large"},
      {"preamble line over the buffer", "b", std::string(70000, 'p') + "\r\n--b--\r\n",
       "error: multipart: NextPart: bufio: buffer full"},
  };
  for (const auto& c : cases) {
    // Reads of 1, 7 and unlimited bytes split delimiters and header lines across reads in
    // different places. Bodies over 10000 bytes skip the byte-at-a-time run.
    for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
      if (chunk == 1 && c.body.size() > 10000) continue;
      EXPECT_EQ(Transcript(c.body, c.boundary, chunk), c.want) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(MultipartReaderTest, SourceFailureComesBackUnchanged) {
  Error boom("read tcp: connection reset by peer", ErrorKind::kOther);
  // The part's Read returns the source error unchanged, and NextPart wraps it with its prefix. No
  // "end" follows because Transcript returns at the first NextPart error.
  EXPECT_EQ(Transcript("--b\r\n" + kPayload, "b", 4, boom),
            "[payload|x.zip|error: read tcp: connection reset by peer]"
            "error: multipart: NextPart: read tcp: connection reset by peer");
  ChunkReader source("", 1, boom);
  MultipartReader reader(source, "b");
  auto part = reader.NextPart();
  ASSERT_FALSE(part);
  EXPECT_EQ(part.error().message(), "multipart: NextPart: read tcp: connection reset by peer");
  EXPECT_EQ(reader.NextPart().error().message(), part.error().message());  // sticky
}

TEST(MultipartReaderTest, EndIsSticky) {
  // Parts after the closing delimiter are epilogue and are never returned.
  ChunkReader source("--b\r\n" + kPayload + "\r\n--b--\r\n--b\r\n" + kManifest, 100);
  MultipartReader reader(source, "b");
  ASSERT_NE(*reader.NextPart(), nullptr);
  EXPECT_EQ(*reader.NextPart(), nullptr);
  EXPECT_EQ(*reader.NextPart(), nullptr);
}

TEST(MultipartReaderTest, ReadAtMostLeavesTheRestToNextPart) {
  std::string big = "{\"a\":1}" + std::string(100000, ' ');
  ChunkReader source("--b\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n" + big +
                         "\r\n--b\r\n" + kPayload + "\r\n--b--\r\n",
                     4096);
  MultipartReader reader(source, "b");
  auto manifest = reader.NextPart();
  ASSERT_TRUE(manifest && *manifest);
  // Only seven bytes are read, so NextPart must discard the remaining 100000 spaces before it
  // reaches the payload.
  EXPECT_EQ(*ReadAtMost(**manifest, 7), "{\"a\":1}");
  auto payload = reader.NextPart();
  ASSERT_TRUE(payload && *payload);
  EXPECT_EQ(*ReadAll(**payload), "ZIP");
}

// Writer and reader on two threads through a pipe, the way a body travels.
TEST(MultipartRoundTripTest, StreamsThroughPipe) {
  // 8 << 20 is 8388608 bytes, written and read on separate threads through the pipe.
  const std::string payload = RandomBytesOf(8 << 20, 7);
  const std::string want = Sha256Hex(payload);
  Pipe pipe(1 << 20);
  MultipartWriter w(pipe.writer());
  std::thread writer([&] {
    Status s = w.WriteField("manifest", "{}\n");
    if (s) {
      auto part = w.CreateFormFile("payload", "p.zip");
      s = part ? Status{} : Status(Fail(part.error()));
      // Slices are 100003 bytes, so there are 84 writes; substr clips the last to 88359. A failed
      // write stops the loop.
      for (size_t i = 0; s && i < payload.size(); i += 100003) {
        s = (*part)->Write(std::string_view(payload).substr(i, 100003));
      }
    }
    // Close runs even after a failure, but the first error is the one kept.
    auto closed = w.Close();
    if (s) s = closed;
    // The writer's error, or a clean end, is handed to the reader side, so the reader ends instead
    // of waiting for more input.
    pipe.CloseWrite(s ? std::nullopt : std::optional<Error>(s.error()));
  });
  // The boundary is recovered from ContentType, the same way a receiving server would get it.
  MultipartReader reader(pipe.reader(), *FormDataBoundary(w.ContentType()));
  std::string got_sha;
  int parts = 0;
  for (;;) {
    auto part = reader.NextPart();
    ASSERT_TRUE(part) << part.error().message();
    if (*part == nullptr) break;
    ++parts;
    if ((*part)->FormName() != "payload") continue;
    Sha256 sha;
    std::vector<char> buf(1 << 20);
    for (;;) {
      // Content is hashed as it arrives, a buffer at a time, instead of being held as one 8 MiB
      // string.
      auto n = (*part)->Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      sha.Update(std::string_view(buf.data(), *n));
    }
    got_sha = sha.HexDigest();
  }
  writer.join();
  EXPECT_EQ(parts, 2);
  EXPECT_EQ(got_sha, want);
}

}  // namespace
}  // namespace platform::mime

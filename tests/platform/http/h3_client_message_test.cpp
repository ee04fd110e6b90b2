// The HTTP/3 client's view of one exchange without a connection: request
// header fields in HTTP/3 form, the body held until acknowledged, and the
// answer within its limits.
#include "platform/http/h3/client_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::http::h3 {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A request; a body stream when given, with its declared length.
HttpRequest Req(std::string method, std::string url, Reader* body = nullptr,
                int64_t content_length = -1) {
  // A content_length of -1 means the body's length is not declared.
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = body;
  r.content_length = content_length;
  return r;
}

HttpRequest WithBytes(HttpRequest r, std::string bytes) {
  r.body_bytes = std::move(bytes);
  return r;
}

// Copies each nghttp3 name/value pair, given as pointer and length, into strings in order, so
// ElementsAreArray checks the field order as well as the content.
Fields Sent(const RequestHead& head) {
  Fields out;
  for (const nghttp3_nv& nv : head.fields()) {
    out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                     std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
  }
  return out;
}

// The cases cover escaping a space in the target, dropping the fragment, a bare host giving the
// path "/", an IPv6 literal kept in brackets, and when content-length appears: 0 for a PUT with no
// body, the declared length for a stream, and none when the length is unknown.
TEST(Http3RequestHeadTest, FieldsInHttp3Form) {
  StringReader reader("abc");
  struct Case {
    std::string name;
    HttpRequest request;
    Fields want;
  } cases[] = {
      {"GET: no length; target escaped, fragment dropped",
       Req("GET", "https://relay.example:8443/a b?x=1#frag"),
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "relay.example:8443"},
        {":path", "/a%20b?x=1"}}},
      {"PUT without a body declares 0",
       Req("PUT", "https://[::1]"),
       {{":method", "PUT"},
        {":scheme", "https"},
        {":authority", "[::1]"},
        {":path", "/"},
        {"content-length", "0"}}},
      {"streamed body with its declared length",
       Req("PUT", "https://h/v1/upload-parts/t", &reader, 3),
       {{":method", "PUT"},
        {":scheme", "https"},
        {":authority", "h"},
        {":path", "/v1/upload-parts/t"},
        {"content-length", "3"}}},
      {"streamed body of unknown length",
       Req("POST", "https://h?q", &reader, -1),
       {{":method", "POST"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/?q"}}},
  };
  for (const auto& c : cases) {
    // The body source is built first because the head is built from it; in these cases the
    // content-length field follows what the body declares.
    RequestBodySource body(c.request);
    auto url = net::ParseURL(c.request.url);
    ASSERT_TRUE(url) << c.name;
    RequestHead head(c.request, *url, body);
    EXPECT_THAT(Sent(head), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(Http3RequestHeadTest, CallerFieldsGoLowerCaseWithoutConnectionFields) {
  // Host, Content-Length and the connection-specific fields the caller adds are all dropped; the
  // remaining names go lower case, and content-length comes last, taken from the 5 held bytes.
  HttpRequest request = WithBytes(Req("PUT", "https://h/p"), "12345");
  for (const char* name : {"Host", "Content-Length", "Transfer-Encoding", "Connection",
                           "Keep-Alive", "Upgrade", "TE", "Proxy-Connection", "Trailer"}) {
    request.headers.Add(name, "x");
  }
  request.headers.Add("Authorization", "Bearer t");
  request.headers.Add("Content-Type", "application/octet-stream");
  RequestBodySource body(request);
  RequestHead head(request, *net::ParseURL(request.url), body);
  Fields want = {{":method", "PUT"},
                 {":scheme", "https"},
                 {":authority", "h"},
                 {":path", "/p"},
                 {"authorization", "Bearer t"},
                 {"content-type", "application/octet-stream"},
                 {"content-length", "5"}};
  EXPECT_THAT(Sent(head), ElementsAreArray(want));
}

TEST(Http3IncomingAnswerTest, HeaderSections) {
  struct Case {
    std::string name;
    std::vector<Fields> sections;
    std::string error;  // "" when the answer is taken
    int status = 0;
  } cases[] = {
      {"interim answer replaced",
       {{{":status", "103"}, {"link", "</a>"}}, {{":status", "200"}, {"etag", "\"e\""}}},
       "",
       200},
      {"no status", {{{"etag", "x"}}}, "malformed HTTP response"},
      {"status not three digits", {{{":status", "20"}}}, "http3: malformed status \"20\""},
      {"status not a number", {{{":status", "2x0"}}}, "http3: malformed status \"2x0\""},
      // The status counts 7 + 3 + 32 = 42 bytes, the field 4 + 64 + 32 = 100.
      {"at the limit", {{{":status", "200"}, {"name", std::string(64, 'v')}}}, "", 200},
      {"past the limit",
       {{{":status", "200"}, {"name", std::string(65, 'v')}}},
       "http3: answer header section larger than 142 bytes"},
  };
  for (const auto& c : cases) {
    // The first limit bounds the header section, as the "past the limit" message shows; one more
    // byte of value, 65 instead of 64, makes the section 143 bytes.
    IncomingAnswer answer(142, 100);
    Status result;
    for (const auto& section : c.sections) {
      answer.BeginHeaders();
      for (const auto& [name, value] : section) {
        // Once a call has failed, the rest of the fields and sections are skipped, so the error
        // recorded is the first one.
        if (result) result = answer.Field(name, value);
      }
      if (result) result = answer.EndHeaders();
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    ASSERT_TRUE(answer.headers_done()) << c.name;
    HttpResponse response = answer.Take();
    EXPECT_EQ(response.status_code, c.status) << c.name;
    EXPECT_EQ(response.proto, "HTTP/3.0");
    // The link field belonged only to the 103 interim answer, which the 200 replaced; none of it
    // may reach the final headers.
    EXPECT_FALSE(response.headers.Has("link")) << c.name;
  }
}

TEST(Http3IncomingAnswerTest, BodyKeptUpToItsLimit) {
  // The body cap is 10 bytes: 4 + 6 fill it exactly, so the single byte after that is refused and
  // marks the answer truncated while the kept body stays whole.
  IncomingAnswer answer(16384, 10);
  answer.BeginHeaders();
  ASSERT_TRUE(answer.Field(":status", "200"));
  ASSERT_TRUE(answer.EndHeaders());
  EXPECT_TRUE(answer.AddBody("0123"));
  EXPECT_TRUE(answer.AddBody("456789"));
  EXPECT_FALSE(answer.truncated());
  EXPECT_FALSE(answer.AddBody("a"));
  EXPECT_TRUE(answer.truncated());
  HttpResponse response = answer.Take();
  EXPECT_EQ(response.body, "0123456789");
  EXPECT_TRUE(response.body_truncated);
}

// Reads what Provide hands out, as nghttp3 would.
struct Provided {
  // Provide's return value: the number of vectors filled, or an nghttp3 error code.
  nghttp3_ssize result;
  std::string data;
  bool eof;
};
Provided Pull(OutgoingBody& body) {
  nghttp3_vec vec[4];
  uint32_t flags = 0;
  nghttp3_ssize n = body.Provide(vec, 4, &flags);
  std::string data;
  for (nghttp3_ssize i = 0; i < n; ++i) data.append(reinterpret_cast<char*>(vec[i].base), vec[i].len);
  return {n, data, (flags & NGHTTP3_DATA_FLAG_EOF) != 0};
}

TEST(Http3OutgoingBodyTest, HeldUntilAcknowledged) {
  // The body runs kChunk + 5 bytes past the first kMaxUnacked, so sending must stop for
  // acknowledgements and then resume before it can reach its end.
  const size_t total = OutgoingBody::kMaxUnacked + OutgoingBody::kChunk + 5;
  std::string data(total, 'd');
  HttpRequest request = WithBytes(Req("PUT", "https://h/"), data);
  OutgoingBody body(request);
  std::string sent;
  // Chunks come until kMaxUnacked bytes wait for acknowledgement.
  while (sent.size() < OutgoingBody::kMaxUnacked) {
    Provided p = Pull(body);
    ASSERT_EQ(p.result, 1);
    EXPECT_FALSE(p.eof);
    sent += p.data;
  }
  // WOULDBLOCK tells nghttp3 to stop pulling until the stream is resumed.
  EXPECT_EQ(Pull(body).result, NGHTTP3_ERR_WOULDBLOCK);
  // A partial acknowledgement that leaves the budget spent resumes nothing.
  EXPECT_FALSE(body.Acknowledge(0));
  EXPECT_TRUE(body.Acknowledge(OutgoingBody::kChunk + 1));
  EXPECT_FALSE(body.Acknowledge(1));  // resumed once only
  Provided next = Pull(body);
  ASSERT_EQ(next.result, 1);
  sent += next.data;
  Provided last = Pull(body);
  ASSERT_EQ(last.result, 1);
  EXPECT_TRUE(last.eof);  // the declared length reached with the data
  sent += last.data;
  EXPECT_EQ(sent, data);
}

TEST(Http3OutgoingBodyTest, FailingBodyIsReported) {
  StringReader reader("short");
  // The reader has 5 bytes against a declared 9: the first pull hands them out without EOF, and
  // the next finds the reader ended early and fails.
  HttpRequest request = Req("PUT", "https://h/", &reader, 9);
  OutgoingBody body(request);
  Provided first = Pull(body);
  ASSERT_EQ(first.result, 1);
  EXPECT_EQ(first.data, "short");
  EXPECT_FALSE(first.eof);
  EXPECT_EQ(Pull(body).result, NGHTTP3_ERR_CALLBACK_FAILURE);
  ASSERT_TRUE(body.error());
  EXPECT_TRUE(body.error()->Is(ErrorKind::kUnexpectedEOF));
  EXPECT_THAT(body.error()->message(), HasSubstr("does not match its declared length 9"));

  // A request with neither a stream nor held bytes gives an empty body that ends on the first
  // pull: zero vectors, with EOF set.
  HttpRequest empty = Req("PUT", "https://h/");
  OutgoingBody none(empty);
  Provided end = Pull(none);
  EXPECT_EQ(end.result, 0);
  EXPECT_TRUE(end.eof);
}

}  // namespace
}  // namespace platform::http::h3

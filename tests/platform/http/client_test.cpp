#include "platform/http/client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/local_server.h"
#include "testing/net.h"
#include "testing/testing.h"

namespace platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// An IPv4 address of this machine outside the loopback range: a target the
// proxy rules do proxy, yet reachable by a local proxy.
std::string NonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

const std::string kServerScript =
    std::filesystem::path(__FILE__).parent_path() / "http_test_server.py";

// The Python peer: it prints the port it got and serves until its standard
// input closes.
struct TestServer {
  testing_util::ChildProcess child;
  std::string origin;  // scheme://host:port
};

TestServer StartServer(const std::string& host, const std::string& cert = "",
                       const std::string& key = "") {
  // The system interpreter starts faster than a version manager's shim.
  std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> argv = {python, kServerScript, host};
  if (!cert.empty()) {
    argv.push_back(cert);
    argv.push_back(key);
  }
  testing_util::ChildOptions options;
  options.in = testing_util::Stream::Pipe();
  options.out = testing_util::Stream::Pipe();
  auto child = testing_util::ChildProcess::Exec(argv, options);
  std::optional<std::string> port = child.ReadLine();
  if (!port || port->empty()) throw std::runtime_error("the test server did not tell its port");
  return {std::move(child), (cert.empty() ? "http://" : "https://") + host + ":" + *port};
}

int Shell(const std::string& command) { return testing_util::RunShell(command).status; }

// Everything shared by the tests: a CA, a certificate for 127.0.0.1 and the
// machine's other address, and one plain and one TLS server.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_util::TempDir();
    lan_ip_ = NonLoopbackIPv4();
    std::string d = dir_->path();
    dir_->Write("ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost" +
                               (lan_ip_.empty() ? "" : ",IP:" + lan_ip_) + "\n");
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ASSERT_EQ(Shell("cd " + d + " && openssl req -x509" + ec +
                  " -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA 2>/dev/null"), 0);
    ASSERT_EQ(Shell("cd " + d + " && openssl req" + ec +
                  " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null && "
                  "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                  "-out srv.pem -days 2 -extfile ext.cnf 2>/dev/null"), 0);
    plain_ = new TestServer(StartServer("127.0.0.1"));
    tls_ = new TestServer(StartServer("127.0.0.1", d + "/srv.pem", d + "/srv.key"));
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete tls_;
    delete dir_;
  }

  static HttpClientOptions Options() {
    HttpClientOptions options = DefaultTransport();
    options.proxy.env = {};
    options.ca_file = dir_->Join("ca.pem");
    return options;
  }

  static std::string Url(const std::string& path) { return plain_->origin + path; }

  static nlohmann::json Echo(const HttpResponse& response) {
    return nlohmann::json::parse(response.body);
  }

  static std::string EchoHeader(const nlohmann::json& echo, const std::string& name) {
    for (const auto& field : echo["headers"]) {
      if (strcasecmp(field[0].get<std::string>().c_str(), name.c_str()) == 0) return field[1];
    }
    return "<none>";
  }

  ContextPtr ctx_ = Context::Background();
  HttpClient client_{Options()};

  static inline testing_util::TempDir* dir_ = nullptr;
  static inline TestServer* plain_ = nullptr;
  static inline TestServer* tls_ = nullptr;
  static inline std::string lan_ip_;
};

TEST_F(HttpClientTest, GetReadsStatusHeadersAndBody) {
  HttpRequest request;
  request.url = Url("/echo?a=1");
  request.headers.Add("X-Custom", "value");
  request.headers.Add("X-Empty", "");
  auto response = client_.Do(ctx_, request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status_code, 200);
  EXPECT_EQ(response->status, "200 OK");
  EXPECT_EQ(response->proto, "HTTP/1.1");
  EXPECT_EQ(response->headers.Get("content-type"), "application/json");
  EXPECT_THAT(response->headers.Values("X-MULTI"), ::testing::ElementsAre("a", "b"));
  EXPECT_FALSE(response->body_truncated);
  EXPECT_FALSE(response->body_error);
  auto echo = Echo(*response);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "/echo?a=1");
  EXPECT_EQ(EchoHeader(echo, "X-Custom"), "value");
  EXPECT_EQ(EchoHeader(echo, "X-Empty"), "");
  // curl's own extras are not sent.
  EXPECT_EQ(EchoHeader(echo, "Accept"), "<none>");
  EXPECT_EQ(EchoHeader(echo, "User-Agent"), "<none>");
}

TEST_F(HttpClientTest, StatusTextIsTheStandardPhrase) {
  const std::pair<int, std::string> cases[] = {
      {409, "409 Conflict"}, {503, "503 Service Unavailable"}, {201, "201 Created"},
      {599, "599 Peer Phrase"}};
  for (const auto& [code, text] : cases) {
    HttpRequest request;
    request.url = Url("/status/" + std::to_string(code));
    auto response = client_.Do(ctx_, request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status_code, code);
    EXPECT_EQ(response->status, text);
    EXPECT_EQ(response->body, "status body");
  }
}

TEST_F(HttpClientTest, PostsBodiesWithAndWithoutLength) {
  // In-memory bytes.
  HttpRequest bytes;
  bytes.method = "POST";
  bytes.url = Url("/echo");
  bytes.body_bytes = R"({"a":1})";
  bytes.headers.Set("Content-Type", "application/json");
  auto r1 = client_.Do(ctx_, bytes);
  ASSERT_TRUE(r1) << r1.error().message();
  auto e1 = Echo(*r1);
  EXPECT_EQ(e1["body"], R"({"a":1})");
  EXPECT_EQ(EchoHeader(e1, "Content-Length"), "7");
  EXPECT_EQ(EchoHeader(e1, "Content-Type"), "application/json");
  EXPECT_EQ(EchoHeader(e1, "Expect"), "<none>");

  // A stream with a declared length.
  std::string big(300000, 'z');
  StringReader sized(big);
  HttpRequest put;
  put.method = "PUT";
  put.url = Url("/echo");
  put.body = &sized;
  put.content_length = static_cast<int64_t>(big.size());
  auto r2 = client_.Do(ctx_, put);
  ASSERT_TRUE(r2) << r2.error().message();
  auto e2 = Echo(*r2);
  EXPECT_EQ(e2["method"], "PUT");
  EXPECT_EQ(e2["body"].get<std::string>().size(), big.size());
  EXPECT_EQ(EchoHeader(e2, "Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(EchoHeader(e2, "Content-Type"), "<none>");

  // A stream of unknown length goes chunked, written by another thread.
  Pipe pipe;
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) (void)pipe.Write(std::string(1000, static_cast<char>('a' + i % 26)));
    pipe.CloseWrite();
  });
  HttpRequest chunked;
  chunked.method = "POST";
  chunked.url = Url("/echo");
  chunked.body = &pipe.reader();
  chunked.close_body = [&] { pipe.CloseRead(); };
  auto r3 = client_.Do(ctx_, chunked);
  writer.join();
  ASSERT_TRUE(r3) << r3.error().message();
  auto e3 = Echo(*r3);
  EXPECT_EQ(EchoHeader(e3, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(e3["body"].get<std::string>().size(), 50000u);
  EXPECT_EQ(e3["body"].get<std::string>().substr(0, 3), "aaa");

  // POST without a body declares an empty one; DELETE declares nothing.
  HttpRequest empty;
  empty.method = "POST";
  empty.url = Url("/echo");
  auto r4 = client_.Do(ctx_, empty);
  ASSERT_TRUE(r4) << r4.error().message();
  EXPECT_EQ(EchoHeader(Echo(*r4), "Content-Length"), "0");
  empty.method = "DELETE";
  auto r5 = client_.Do(ctx_, empty);
  ASSERT_TRUE(r5) << r5.error().message();
  EXPECT_EQ(Echo(*r5)["method"], "DELETE");
  EXPECT_EQ(EchoHeader(Echo(*r5), "Content-Length"), "<none>");
}

// A reader that fails after some bytes.
class FailingReader : public Reader {
 public:
  explicit FailingReader(size_t good) : good_(good) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (good_ == 0) return Fail("disk on fire", ErrorKind::kPermission);
    size_t n = std::min(good_, buf.size());
    std::fill_n(buf.data(), n, 'x');
    good_ -= n;
    return n;
  }

 private:
  size_t good_;
};

TEST_F(HttpClientTest, BodyFailuresFailTheRequest) {
  // The error of sending body, declared as length bytes (-1: unknown).
  auto failure = [&](const std::string& method, Reader& body, int64_t length) {
    HttpRequest request;
    request.method = method;
    request.url = Url("/echo");
    request.body = &body;
    request.content_length = length;
    auto response = client_.Do(ctx_, request);
    EXPECT_FALSE(response);
    return response ? Error("no error") : response.error();
  };
  {
    SCOPED_TRACE("reader error");
    FailingReader reader(5000);
    Error error = failure("PUT", reader, -1);
    EXPECT_EQ(error.message(), "Put \"" + Url("/echo") + "\": disk on fire");
    EXPECT_TRUE(error.Is(ErrorKind::kPermission));
  }
  {
    SCOPED_TRACE("pipe closed with an error");
    Pipe pipe;
    std::thread writer([&] {
      (void)pipe.Write("partial");
      pipe.CloseWrite(Error("archive failed: frame vanished", ErrorKind::kNotFound));
    });
    Error error = failure("POST", pipe.reader(), -1);
    writer.join();
    EXPECT_THAT(error.message(), HasSubstr("archive failed: frame vanished"));
    EXPECT_TRUE(error.Is(ErrorKind::kNotFound));
  }
  {
    SCOPED_TRACE("stream shorter than declared");
    StringReader reader("1234");
    Error error = failure("PUT", reader, 10);
    EXPECT_THAT(error.message(),
                HasSubstr("http: request body of 4 bytes does not match its declared length 10"));
    EXPECT_TRUE(error.Is(ErrorKind::kUnexpectedEOF));
  }
  {
    SCOPED_TRACE("stream longer than declared");
    StringReader reader("1234567890");
    Error error = failure("PUT", reader, 4);
    EXPECT_THAT(error.message(),
                HasSubstr("http: request body of 10 bytes does not match its declared length 4"));
  }
  // The pool still works after aborted uploads.
  HttpRequest request;
  request.url = Url("/echo");
  EXPECT_TRUE(client_.Do(ctx_, request));
}

TEST_F(HttpClientTest, EarlyAnswerClosesTheBody) {
  // The server answers 413 without reading; the pipe's writer must not hang.
  Pipe pipe(64 * 1024);
  std::atomic<bool> writer_failed = false;
  std::thread writer([&] {
    std::string chunk(64 * 1024, 'q');
    for (int i = 0; i < 1000; ++i) {
      if (!pipe.Write(chunk)) {
        writer_failed = true;
        return;
      }
    }
    pipe.CloseWrite();
  });
  HttpRequest request;
  request.method = "POST";
  request.url = Url("/stall-read");
  request.body = &pipe.reader();
  request.close_body = [&] { pipe.CloseRead(); };
  auto response = client_.Do(ctx_, request);
  writer.join();
  EXPECT_TRUE(writer_failed);
  if (response) {
    EXPECT_EQ(response->status_code, 413);
  }
}

TEST_F(HttpClientTest, CapsTheAnswerBody) {
  HttpRequest request;
  request.url = Url("/big?5000");
  request.max_response_body = 1000;
  auto cut = client_.Do(ctx_, request);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->body, std::string(1000, 'x'));
  EXPECT_TRUE(cut->body_truncated);
  EXPECT_FALSE(cut->body_error);

  request.url = Url("/big?1000");
  auto exact = client_.Do(ctx_, request);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 1000u);
  EXPECT_FALSE(exact->body_truncated);

  request.url = Url("/big?1");
  request.max_response_body = 0;
  auto none = client_.Do(ctx_, request);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->body, "");
  EXPECT_TRUE(none->body_truncated);
}

TEST_F(HttpClientTest, CutBodyIsABodyError) {
  HttpRequest request;
  request.url = Url("/cut-body");
  auto response = client_.Do(ctx_, request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status_code, 200);
  ASSERT_TRUE(response->body_error);
  EXPECT_THAT(response->body_error->message(), HasSubstr("Transferred a partial file"));
  EXPECT_EQ(response->body, "short");
}

TEST_F(HttpClientTest, ReusesConnections) {
  HttpRequest request;
  request.url = Url("/echo");
  auto first = client_.Do(ctx_, request);
  auto second = client_.Do(ctx_, request);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(Echo(*first)["client_port"], Echo(*second)["client_port"]);
  // A copy with other policy shares the pool.
  auto third = client_.WithTimeout(5s).WithRedirects(false).Do(ctx_, request);
  ASSERT_TRUE(third);
  EXPECT_EQ(Echo(*first)["client_port"], Echo(*third)["client_port"]);
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        HttpRequest request;
        request.method = "POST";
        request.url = (i % 2 ? tls_->origin : plain_->origin) + "/echo";
        request.body_bytes = std::to_string(t * 100 + i);
        auto response = client_.Do(ctx_, request);
        if (response && Echo(*response)["body"] == std::to_string(t * 100 + i)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 40);
}

TEST_F(HttpClientTest, ClientTimeoutAndContextDeadline) {
  HttpRequest request;
  request.url = Url("/slow-headers?10");
  auto response = client_.WithTimeout(300ms).Do(ctx_, request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "Get \"" + request.url +
                "\": context deadline exceeded (client time-out while awaiting headers)");
  EXPECT_TRUE(response.error().Is(ErrorKind::kDeadlineExceeded));

  auto ctx = Context::WithTimeout(ctx_, 300ms);
  auto by_context = client_.Do(ctx, request);
  ASSERT_FALSE(by_context);
  EXPECT_EQ(by_context.error().message(), "context deadline exceeded");
  EXPECT_TRUE(by_context.error().Is(ErrorKind::kDeadlineExceeded));

  // The time-out also covers the body.
  request.url = Url("/slow-body");
  auto slow = client_.WithTimeout(300ms).Do(ctx_, request);
  ASSERT_TRUE(slow) << slow.error().message();
  ASSERT_TRUE(slow->body_error);
  EXPECT_EQ(slow->body_error->message(),
            "context deadline exceeded (client time-out while reading body)");
}

// Cancels ctx after delay on a thread of its own, which the caller joins.
std::thread CancelAfter(ContextPtr ctx, std::chrono::milliseconds delay) {
  return std::thread([ctx, delay] {
    std::this_thread::sleep_for(delay);
    ctx->Cancel();
  });
}

TEST_F(HttpClientTest, CancellationAbortsAtOnce) {
  {
    SCOPED_TRACE("waiting for the answer");
    auto ctx = Context::WithCancel(ctx_);
    std::thread canceller = CancelAfter(ctx, 200ms);
    HttpRequest request;
    request.url = Url("/slow-headers?30");
    auto response = client_.Do(ctx, request);
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "context canceled");
    EXPECT_TRUE(response.error().Is(ErrorKind::kCanceled));
  }
  {
    SCOPED_TRACE("while the request body waits for its writer");
    auto ctx = Context::WithCancel(ctx_);
    Pipe pipe;
    std::atomic<bool> writer_saw_close = false;
    std::thread writer([&] {
      (void)pipe.Write("first bytes");
      ctx->WaitFor(30s);  // stalls until the cancel
      ctx->Cancel();
      while (pipe.Write("more")) std::this_thread::sleep_for(10ms);
      writer_saw_close = true;
    });
    std::thread canceller = CancelAfter(ctx, 200ms);
    HttpRequest request;
    request.method = "POST";
    request.url = Url("/echo");
    request.body = &pipe.reader();
    request.close_body = [&] { pipe.CloseRead(); };
    auto response = client_.Do(ctx, request);
    canceller.join();
    writer.join();
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "context canceled");
    EXPECT_TRUE(writer_saw_close);
  }
  {
    SCOPED_TRACE("while the answer body trickles");
    auto ctx = Context::WithCancel(ctx_);
    std::thread canceller = CancelAfter(ctx, 300ms);
    HttpRequest request;
    request.url = Url("/slow-body");
    auto response = client_.Do(ctx, request);
    canceller.join();
    ASSERT_TRUE(response) << response.error().message();
    ASSERT_TRUE(response->body_error);
    EXPECT_EQ(response->body_error->message(), "context canceled");
    EXPECT_FALSE(response->body.empty());
  }
  // An already ended context sends nothing.
  auto done = Context::WithCancel(ctx_);
  done->Cancel();
  HttpRequest request;
  request.url = Url("/echo");
  auto response = client_.Do(done, request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "context canceled");
}

TEST_F(HttpClientTest, RedirectsFollowedOrNot) {
  HttpRequest request;
  request.method = "POST";
  request.url = Url("/redirect/3");
  request.body_bytes = "payload";
  auto followed = client_.Do(ctx_, request);
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status_code, 200);
  EXPECT_EQ(followed->url, Url("/echo"));
  EXPECT_EQ(Echo(*followed)["method"], "GET");  // 302 turns POST into GET
  EXPECT_EQ(Echo(*followed)["body"], "");

  auto not_followed = client_.WithRedirects(false).Do(ctx_, request);
  ASSERT_TRUE(not_followed) << not_followed.error().message();
  EXPECT_EQ(not_followed->status_code, 302);
  EXPECT_EQ(not_followed->status, "302 Found");
  EXPECT_EQ(not_followed->headers.Get("Location"), "/redirect/2");

  // 307 keeps method and in-memory body.
  request.url = Url("/redirect/1?307");
  auto kept = client_.Do(ctx_, request);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(Echo(*kept)["method"], "POST");
  EXPECT_EQ(Echo(*kept)["body"], "payload");

  // ... but a stream cannot be sent twice: the 307 is the answer.
  StringReader stream("streamed");
  HttpRequest streamed;
  streamed.method = "PUT";
  streamed.url = Url("/redirect/1?307");
  streamed.body = &stream;
  streamed.content_length = 8;
  auto stopped = client_.Do(ctx_, streamed);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status_code, 307);

  HttpRequest loop;
  loop.url = Url("/redirect/11");
  auto too_many = client_.Do(ctx_, loop);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "Get \"" + Url("/redirect/2") + "\": stopped after 10 redirects");
  // At most ten redirects: the tenth is not followed.
  loop.url = Url("/redirect/10");
  EXPECT_FALSE(client_.Do(ctx_, loop));
  loop.url = Url("/redirect/9");
  EXPECT_TRUE(client_.Do(ctx_, loop));
}

TEST_F(HttpClientTest, CredentialsStayOnTheirHost) {
  std::string port = plain_->origin.substr(plain_->origin.rfind(':') + 1);
  HttpRequest request;
  request.url = Url("/redirect-to?http://localhost:" + port + "/echo");
  request.headers.Set("Authorization", "Bearer secret");
  request.headers.Set("X-Other", "kept");
  auto response = client_.Do(ctx_, request);
  ASSERT_TRUE(response) << response.error().message();
  auto echo = Echo(*response);
  EXPECT_EQ(EchoHeader(echo, "Authorization"), "<none>");
  EXPECT_EQ(EchoHeader(echo, "X-Other"), "kept");

  request.url = Url("/redirect/1");
  auto same_host = client_.Do(ctx_, request);
  ASSERT_TRUE(same_host) << same_host.error().message();
  EXPECT_EQ(EchoHeader(Echo(*same_host), "Authorization"), "Bearer secret");
}

TEST_F(HttpClientTest, BadRequestsFailBeforeSending) {
  auto req = [](std::string method, std::string url) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
  };
  const std::pair<HttpRequest, std::string> cases[] = {
      {req("GET", "ftp://127.0.0.1/x"), R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {req("GET", "http:///x"), R"(Get "http:///x": http: no Host in request URL)"},
      {req("GET", "http://h:x/"), R"(Get "http://h:x/": parse "http://h:x/": invalid port ":x" after host)"},
      {req("BAD METHOD", "http://127.0.0.1/"),
       R"(Bad method "http://127.0.0.1/": http: invalid method "BAD METHOD")"},
      {req("", "http://u:secret@127.0.0.1:1/"),
       R"(Get "http://u:xxxxx@127.0.0.1:1/": Couldn't connect to server)"},
  };
  for (const auto& [request, message] : cases) {
    SCOPED_TRACE(request.url);
    auto response = client_.Do(ctx_, request);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message(), StartsWith(message));
  }
  HttpRequest injected;
  injected.url = Url("/echo");
  injected.headers.Set("X-Bad", "a\r\nX-Injected: 1");
  auto response = client_.Do(ctx_, injected);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), HasSubstr("http: invalid header field value for \"X-Bad\""));

  auto built = NewRequest("", "http://h:x/");
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), R"(parse "http://h:x/": invalid port ":x" after host)");
  EXPECT_EQ(NewRequest("", "http://h/")->method, "GET");
}

TEST_F(HttpClientTest, TrustsTheConfiguredCA) {
  HttpRequest request;
  request.url = tls_->origin + "/echo";
  auto trusted = client_.Do(ctx_, request);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->status_code, 200);

  HttpClientOptions system_store = Options();
  system_store.ca_file.clear();
  auto refused = HttpClient(system_store).Do(ctx_, request);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("certificate"));

  HttpClientOptions from_env = [] {
    testing_util::ScopedEnv env({{"SSL_CERT_FILE", dir_->Join("ca.pem")}});
    return DefaultTransport();
  }();
  EXPECT_EQ(from_env.ca_file, dir_->Join("ca.pem"));
  from_env.proxy.env = {};
  auto via_env = HttpClient(from_env).Do(ctx_, request);
  ASSERT_TRUE(via_env) << via_env.error().message();
}

TEST_F(HttpClientTest, TLSHandshakeTimeout) {
  // A listener that never accepts: TCP connects, TLS never answers.
  testing_util::LoopbackSocket silent(testing_util::LoopbackSocket::Mode::kListen);
  HttpClientOptions options = Options();
  options.tls_handshake_timeout = 300ms;
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  auto response = HttpClient(options).Do(ctx_, request);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), HasSubstr("tls: handshake timed out"));
  EXPECT_TRUE(response.error().Is(ErrorKind::kDeadlineExceeded));
}

TEST_F(HttpClientTest, SpeaksHTTP2WhenOffered) {
  if (Shell("command -v nghttpd >/dev/null 2>&1") != 0) GTEST_SKIP() << "nghttpd not installed";
  testing_util::TempDir www;
  www.Write("file.txt", "over h2");
  testing_util::ChildOptions log;
  log.out = testing_util::Stream::File(www.Join("nghttpd.log"));
  auto server = testing_util::ChildProcess::Exec(
      {"nghttpd", "-a", "127.0.0.1", "-d", www.path(), "0", dir_->Join("srv.key"),
       dir_->Join("srv.pem")},
      log);
  int port = server.ListeningPort();
  ASSERT_NE(port, 0) << testing_util::ReadAll(www.Join("nghttpd.log"));
  HttpRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/file.txt";
  auto response = client_.Do(ctx_, request);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->proto, "HTTP/2.0");
  EXPECT_EQ(response->status, "200 OK");
  EXPECT_EQ(response->body, "over h2");
}

// An HTTP/2 server that holds back its reads shuts the upload's send
// window: the client must wait for it, not spin on a socket it cannot use.
TEST_F(HttpClientTest, WaitsWithoutSpinningWhileAnHTTP2ServerHoldsBack) {
  ServerConfig config;
  config.tls_cert_file = dir_->Join("srv.pem");
  config.tls_key_file = dir_->Join("srv.key");
  constexpr std::chrono::milliseconds kHeld = 1s;
  testing_util::LocalServer server(
      [&](ResponseWriter& w, Request& r) {
        std::this_thread::sleep_for(kHeld);
        auto body = ReadAll(*r.body);
        (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
      },
      config);
  HttpRequest request;
  request.method = "PUT";
  request.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/held";
  request.body_bytes = std::string(16 << 20, 'h');
  auto cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto before = cpu();
  auto response = client_.Do(ctx_, request);
  auto used = cpu() - before;
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->proto, "HTTP/2.0");
  EXPECT_EQ(response->body, std::to_string(16 << 20));
  // Spinning burns about the whole wait; waiting costs a few milliseconds.
  EXPECT_LT(used, kHeld / 2) << "processor time of the client while the server held back";
}

// tinyproxy, logging requests to a file. It cannot be told to use port 0, so
// it gets a port held for it.
class Tinyproxy {
 public:
  explicit Tinyproxy(const testing_util::TempDir& dir) : log_(dir.Join("tinyproxy.log")) {
    std::string conf = dir.Write("tinyproxy.conf", "Port " + std::to_string(held_.port()) +
                                                       "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                                       "Timeout 30\nLogLevel Connect\n");
    testing_util::ChildOptions options;
    options.out = testing_util::Stream::File(log_);
    child_.emplace(testing_util::ChildProcess::Exec({"tinyproxy", "-d", "-c", conf}, options));
    port_ = child_->ListeningPort();
  }
  // 0 when it did not start.
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return testing_util::ReadAll(log_); }

 private:
  testing_util::LoopbackSocket held_{testing_util::LoopbackSocket::Mode::kRefuse};
  std::string log_;
  std::optional<testing_util::ChildProcess> child_;
  int port_ = 0;
};

TEST_F(HttpClientTest, GoesThroughAnEnvironmentProxy) {
  if (lan_ip_.empty()) GTEST_SKIP() << "no non-loopback address to proxy to";
  testing_util::TempDir dir;
  Tinyproxy proxy(dir);
  ASSERT_NE(proxy.port(), 0) << proxy.Log();
  TestServer lan = StartServer(lan_ip_);
  TestServer lan_tls =
      StartServer(lan_ip_, dir_->Join("srv.pem"), dir_->Join("srv.key"));

  HttpClientOptions options = Options();
  // No scheme: taken as http://.
  options.proxy.env.http_proxy = proxy.url().substr(7);
  options.proxy.env.https_proxy = proxy.url();
  HttpClient client(options);

  HttpRequest request;
  request.url = lan.origin + "/echo";
  auto proxied = client.Do(ctx_, request);
  ASSERT_TRUE(proxied) << proxied.error().message();
  EXPECT_THAT(EchoHeader(Echo(*proxied), "Via"), HasSubstr("tinyproxy"));

  HttpRequest tls_request;
  tls_request.url = lan_tls.origin + "/echo";
  auto tunnelled = client.Do(ctx_, tls_request);
  ASSERT_TRUE(tunnelled) << tunnelled.error().message();
  EXPECT_EQ(tunnelled->status_code, 200);
  EXPECT_THAT(proxy.Log(), HasSubstr("CONNECT " + lan_tls.origin.substr(8)));

  // Loopback targets go direct even with a proxy set.
  HttpRequest loopback;
  loopback.url = Url("/echo");
  auto direct = client.Do(ctx_, loopback);
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(EchoHeader(Echo(*direct), "Via"), "<none>");

  // NO_PROXY and the none mode go direct too.
  HttpClientOptions excluded = options;
  excluded.proxy.env.no_proxy = lan_ip_;
  auto skipped = HttpClient(excluded).Do(ctx_, request);
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(EchoHeader(Echo(*skipped), "Via"), "<none>");
  HttpClientOptions none = options;
  none.proxy.mode = net::ProxyMode::kNone;
  auto unproxied = HttpClient(none).Do(ctx_, request);
  ASSERT_TRUE(unproxied) << unproxied.error().message();
  EXPECT_EQ(EchoHeader(Echo(*unproxied), "Via"), "<none>");
}

TEST_F(HttpClientTest, DeadProxyFailsTheRequest) {
  if (lan_ip_.empty()) GTEST_SKIP() << "no non-loopback address to proxy to";
  testing_util::LoopbackSocket refusing(testing_util::LoopbackSocket::Mode::kRefuse);
  HttpClientOptions options = Options();
  options.proxy.env.http_proxy = "http://127.0.0.1:" + std::to_string(refusing.port());
  HttpRequest request;
  request.url = "http://" + lan_ip_ + ":9/";
  auto response = HttpClient(options).Do(ctx_, request);
  ASSERT_FALSE(response);
  EXPECT_THAT(response.error().message(), HasSubstr("Couldn't connect to server"));
}

}  // namespace
}  // namespace platform::http


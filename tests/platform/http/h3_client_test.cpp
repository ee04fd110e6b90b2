// The HTTP/3 client transport against a real HTTP/3 server (gtlsserver of
// the ngtcp2 examples), and against UDP ports that refuse or stay silent.
#include "platform/http/h3/client.h"
#include "platform/http/h3/client_exchange.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/certs.h"
#include "testing/http3_peer.h"
#include "testing/testing.h"

namespace platform::http::h3 {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_util::Http3Peer;
using testing_util::TempDir;
using namespace std::chrono_literals;

// Bounds every exchange of these tests, so a fault shows as a failure
// rather than a hang.
constexpr auto kGuard = 60s;

// A UDP socket on 127.0.0.1 with a port the system picked. Silent: it takes
// datagrams and never answers. Closed: the port is free again, so the host
// answers datagrams with "port unreachable".
class UdpPort {
 public:
  explicit UdpPort(bool keep_open) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot bind a UDP socket");
    }
    port_ = ntohs(addr.sin_port);
    if (!keep_open) Close();
  }
  ~UdpPort() { Close(); }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  int port_ = 0;
};

// A stream of zeros as long as asked for, telling when it has given at
// least a threshold.
class ZeroReader : public Reader {
 public:
  ZeroReader(int64_t length, int64_t threshold) : left_(length), threshold_(threshold) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
    std::fill_n(buf.data(), n, '\0');
    left_ -= static_cast<int64_t>(n);
    given_ += static_cast<int64_t>(n);
    if (given_ >= threshold_) passed_ = true;
    return n;
  }
  bool passed() const { return passed_; }
  int64_t given() const { return given_; }

 private:
  int64_t left_;
  int64_t threshold_;
  int64_t given_ = 0;
  std::atomic<bool> passed_{false};
};

HttpClient ClientOn(const Http3Options& options) {
  return HttpClient(NewHttp3Transport(options), HttpDuration(0), false);
}

HttpRequest Request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

class Http3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Http3Peer::Available()) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is missing";
    auto certs = testing_util::MakeTestCertificates(dir_);
    ASSERT_TRUE(certs) << certs.error().message();
    certs_ = *certs;
    big_ = testing_util::RandomBytes(300 * 1024, 3);
    dir_.Write("htdocs/small.txt", "hello over quic\n");
    dir_.Write("htdocs/big.bin", big_);
    auto peer = Http3Peer::Start(certs_, dir_.Join("htdocs"), dir_.Join("peer.log"));
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
  }

  Http3Options Trusting() const {
    Http3Options options;
    options.ca_file = certs_.ca_file;
    return options;
  }
  std::string Url(const std::string& path) const { return peer_->origin() + path; }

  TempDir dir_;
  testing_util::TestCertificates certs_;
  std::string big_;
  std::unique_ptr<Http3Peer> peer_;
  ContextPtr ctx_ = Context::WithTimeout(Context::Background(), kGuard);
};

TEST_F(Http3ClientTest, GetsAnswersOverHttp3) {
  struct Case {
    std::string path;
    int status;
    std::string body;  // "" for an answer whose body is not compared
  } cases[] = {
      {"/small.txt", 200, "hello over quic\n"},
      // Larger than the stream window offered: flow-control credit must flow.
      {"/big.bin", 200, big_},
      {"/missing.txt", 404, ""},
  };
  HttpClient client = ClientOn(Trusting());
  for (const auto& c : cases) {
    auto response = client.Do(ctx_, Request("GET", Url(c.path)));
    ASSERT_TRUE(response) << c.path << ": " << response.error().message();
    EXPECT_EQ(response->status_code, c.status) << c.path;
    EXPECT_EQ(response->proto, "HTTP/3.0");
    EXPECT_FALSE(response->body_error) << c.path;
    EXPECT_FALSE(response->body_truncated) << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(response->status, "200 OK");
    EXPECT_EQ(response->body.size(), c.body.size()) << c.path;
    EXPECT_TRUE(response->body == c.body) << c.path;
    EXPECT_EQ(response->headers.Get("Content-Length"), std::to_string(c.body.size()));
  }
}

TEST_F(Http3ClientTest, NamedHostsAndParallelRequests) {
  // A name is sent as the server name and checked against the
  // certificate's names.
  HttpClient client = ClientOn(Trusting());
  std::string named = "https://localhost:" + std::to_string(peer_->port()) + "/small.txt";
  auto answer = client.Do(ctx_, Request("GET", named));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "hello over quic\n");

  // One transport serves several threads at once, as parts go.
  constexpr int kThreads = 8;
  std::vector<std::string> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = client.Do(ctx_, Request("GET", Url(i % 2 ? "/big.bin" : "/small.txt")));
      bodies[i] = r ? r->body : r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(bodies[i] == (i % 2 ? big_ : "hello over quic\n")) << i << ": " << bodies[i].substr(0, 200);
  }
}

TEST_F(Http3ClientTest, PutsBodiesToTheirDeclaredEnd) {
  // The peer answers a PUT with the file at its path once the request has
  // ended, so the answer shows that the whole body went.
  struct Case {
    std::string name;
    std::optional<std::string> held;
    int64_t streamed;  // bytes of a streamed body, -1 for none
  } cases[] = {
      {"held bytes", std::string(5000, 'x'), -1},
      // Longer than the bytes held unacknowledged at once: sending waits
      // for acknowledgements and resumes.
      {"streamed", std::nullopt, 5 * 1024 * 1024 + 17},
      {"no body", std::nullopt, -1},
  };
  HttpClient client = ClientOn(Trusting());
  for (const auto& c : cases) {
    ZeroReader zeros(std::max<int64_t>(c.streamed, 0), 0);
    HttpRequest request = Request("PUT", Url("/small.txt"));
    request.body_bytes = c.held;
    if (c.streamed >= 0) {
      request.body = &zeros;
      request.content_length = c.streamed;
    }
    auto answer = client.Do(ctx_, request);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
    EXPECT_FALSE(answer->body_error) << c.name;
    EXPECT_EQ(answer->status_code, 200) << c.name;
    EXPECT_EQ(answer->body, "hello over quic\n") << c.name;
    EXPECT_EQ(zeros.given(), std::max<int64_t>(c.streamed, 0)) << c.name;
  }
}

TEST_F(Http3ClientTest, ABodyThatMissesItsDeclaredLengthFailsTheRequest) {
  struct Case {
    std::string data;
    int64_t declared;
    ErrorKind kind;
  } cases[] = {
      {"0123456789", 20, ErrorKind::kUnexpectedEOF},
      {"0123456789", 4, ErrorKind::kInvalid},
  };
  HttpClient client = ClientOn(Trusting());
  for (const auto& c : cases) {
    StringReader reader(c.data);
    HttpRequest request = Request("PUT", Url("/small.txt"));
    request.body = &reader;
    request.content_length = c.declared;
    auto answer = client.Do(ctx_, request);
    ASSERT_FALSE(answer) << c.declared;
    EXPECT_TRUE(answer.error().Is(c.kind)) << answer.error().message();
    EXPECT_THAT(answer.error().message(), HasSubstr("does not match its declared length"));
  }
}

TEST_F(Http3ClientTest, AnswerBodiesAreCapped) {
  HttpRequest request = Request("GET", Url("/big.bin"));
  request.max_response_body = 1000;
  auto answer = ClientOn(Trusting()).Do(ctx_, request);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->body_truncated);
  EXPECT_FALSE(answer->body_error);
  EXPECT_EQ(answer->body, big_.substr(0, 1000));
}

TEST_F(Http3ClientTest, ServerCertificateMustBeTrusted) {
  HttpRequest request = Request("GET", Url("/small.txt"));
  // The system store does not know the test CA.
  auto untrusted = ClientOn(Http3Options{}).Do(ctx_, request);
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().message(), HasSubstr("tls: failed to verify certificate"));

  // SSL_CERT_FILE names the CA, as it does for the HTTP client.
  Http3Options from_env;
  {
    testing_util::ScopedEnv env({{"SSL_CERT_FILE", certs_.ca_file}, {"SSL_CERT_DIR", std::nullopt}});
    from_env = DefaultHttp3Options();
  }
  auto trusted = ClientOn(from_env).Do(ctx_, request);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->status_code, 200);

  Http3Options missing;
  missing.ca_file = dir_.Join("no-such-ca.pem");
  auto unreadable = ClientOn(missing).Do(ctx_, request);
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(),
              HasSubstr("load trusted certificates from \"" + missing.ca_file + "\""));
}

TEST_F(Http3ClientTest, IpLiteralHostsAreCheckedAgainstTheCertificatesAddresses) {
  // A certificate for a name only, whose common name is the address: it
  // does not cover the address.
  TempDir other;
  auto certs = testing_util::MakeTestCertificates(other, "DNS:localhost");
  ASSERT_TRUE(certs) << certs.error().message();
  auto peer = Http3Peer::Start(*certs, dir_.Join("htdocs"), other.Join("peer.log"));
  ASSERT_TRUE(peer) << peer.error().message();
  Http3Options options;
  options.ca_file = certs->ca_file;
  auto answer = ClientOn(options).Do(ctx_, Request("GET", (*peer)->origin() + "/small.txt"));
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().message(), HasSubstr("tls: failed to verify certificate"));
  EXPECT_THAT(answer.error().message(), HasSubstr("name in the certificate does not match"));
}

TEST_F(Http3ClientTest, CancellationEndsAnUploadPromptly) {
  // A body far longer than the test waits for, cancelled once some of it
  // has gone.
  ZeroReader zeros(int64_t{1} << 40, 2 * 1024 * 1024);
  HttpRequest request = Request("PUT", Url("/small.txt"));
  request.body = &zeros;
  request.content_length = int64_t{1} << 40;
  ContextPtr ctx = Context::WithCancel(ctx_);
  std::thread canceller([&] {
    testing_util::WaitUntil([&] { return zeros.passed(); }, kGuard);
    ctx->Cancel();
  });
  auto answer = NewHttp3Transport(Trusting())->RoundTrip(ctx, request);
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(ErrorKind::kCanceled)) << answer.error().message();
  EXPECT_TRUE(zeros.passed());
  EXPECT_LT(zeros.given(), int64_t{1} << 40);
}

TEST(Http3ClientFailureTest, SilentAndClosedPortsFail) {
  UdpPort silent(true);
  UdpPort closed(false);
  ContextPtr guard = Context::WithTimeout(Context::Background(), kGuard);
  Http3Options quick;
  quick.handshake_timeout = HttpDuration(300);
  struct Case {
    std::string name;
    HttpClient client;
    std::string url;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"closed port", ClientOn(Http3Options{}), closed.origin() + "/", ErrorKind::kOther,
       "connection refused"},
      {"client time-out", ClientOn(Http3Options{}).WithTimeout(HttpDuration(300)),
       silent.origin() + "/", ErrorKind::kDeadlineExceeded,
       "context deadline exceeded (client time-out while awaiting headers)"},
      {"handshake time-out", ClientOn(quick), silent.origin() + "/",
       ErrorKind::kDeadlineExceeded, "quic: handshake timed out"},
  };
  for (auto& c : cases) {
    auto answer = c.client.Do(guard, Request("GET", c.url));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_THAT(answer.error().message(), StartsWith("Get \"" + c.url + "\": ")) << c.name;
    EXPECT_THAT(answer.error().message(), HasSubstr(c.message)) << c.name;
    EXPECT_TRUE(answer.error().Is(c.kind)) << c.name << ": " << answer.error().message();
  }
  EXPECT_FALSE(guard->Done());
}

// Whether a failed exchange lets the next address of its host be tried:
// only when the address refused before anything of the request went out.
TEST(Http3ClientFailureTest, OnlyARefusingAddressGivesWayToTheNext) {
  UdpPort silent(true);
  UdpPort closed(false);
  Http3Options quick;
  quick.handshake_timeout = HttpDuration(300);
  Credentials creds = *TrustCredentials("", "");
  struct Case {
    std::string name;
    std::string origin;
    bool unreachable;
  } cases[] = {
      {"refused", closed.origin(), true},
      {"silent", silent.origin(), false},
  };
  for (const auto& c : cases) {
    HttpRequest request = Request("GET", c.origin + "/");
    auto url = *net::ParseURL(request.url);
    auto peers = os::ResolveDatagram(url.host, url.port);
    ASSERT_TRUE(peers) << peers.error().message();
    Exchange exchange(quick, creds, request, url, peers->front());
    auto answer = exchange.Run(Context::WithTimeout(Context::Background(), kGuard));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(exchange.Unreachable(), c.unreachable) << c.name << ": " << answer.error().message();
  }
}

TEST(Http3ClientFailureTest, CancellationEndsAHandshakePromptly) {
  UdpPort silent(true);
  ContextPtr ctx = Context::WithCancel(Context::WithTimeout(Context::Background(), kGuard));
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  auto answer = NewHttp3Transport(Http3Options{})->RoundTrip(ctx, Request("GET", silent.origin()));
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "context canceled");
}

TEST(Http3ClientFailureTest, OnlyHttpsUrlsAreSent) {
  auto answer = NewHttp3Transport(Http3Options{})
                    ->RoundTrip(Context::Background(), Request("GET", "http://127.0.0.1:9/"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "http3: unsupported protocol scheme \"http\"");
}

}  // namespace
}  // namespace platform::http::h3

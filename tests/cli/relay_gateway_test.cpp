// relay gateway through the built program: its start-up checks in order,
// serving the control routes over TLS (HTTP/1.1 and HTTP/2, real clients
// included) until terminated, and upload parts over HTTP/3 on the same port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/io.h"
#include "platform/http/client.h"
#include "testing/certs.h"
#include "testing/fake_storage.h"
#include "testing/gtlsclient.h"
#include "testing/net.h"
#include "testing/quic_peer.h"
#include "testing/scripted_upstream.h"
#include "testing/testing.h"

namespace {

using testing_util::CommandResult;
using testing_util::RunProgram;

// Each case must fail with status 1 and the program prefix, with `err` matched as a substring.
// Cases that pass every check end at the taken port with "address already in use", which shows all
// earlier checks run before listening. For example, "only a key" also uses the busy port but fails
// on the certificate pair first.
TEST(RelayGateway, StartUpChecksInOrder) {
  testing_util::TempDir dir;
  auto certs = testing_util::MakeTestCertificates(dir);
  ASSERT_TRUE(certs) << certs.error().message();
  // Options that pass every check end at the listen step: this port is taken.
  testing_util::LoopbackSocket taken(testing_util::LoopbackSocket::Mode::kListen);
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  const std::string inUse = "address already in use";
  const std::string tlsNeeded = "non-loopback listeners require --tls-cert and --tls-key";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;  // a part of the message
  };
  // with() puts a valid HTTPS origin first, so those cases get past the upstream check and reach
  // later checks.
  const std::vector<std::string> https = {"--upstream", "https://cp.example"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = https;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The upstream must be an HTTPS origin with no path or query; plain http passes only for a
  // loopback host. Listeners on every interface, on a host name or on a LAN address need a
  // certificate pair. 1 and 64 uploads are accepted and 0 and 65 are rejected. The
  // missing-certificate case uses port 0, so only loading the named file can fail.
  const std::vector<Case> cases = {
      {"no upstream", {}, "--upstream requires an HTTPS origin"},
      {"upstream with a path", {"--upstream", "https://cp.example/api"},
       "--upstream requires an HTTPS origin"},
      {"upstream with a query", {"--upstream", "https://cp.example/?a=1"},
       "--upstream requires an HTTPS origin"},
      {"plain http elsewhere", {"--upstream", "http://cp.example"},
       "--upstream requires an HTTPS origin"},
      {"no port", with({"--listen", "127.0.0.1"}), "missing port in address"},
      {"only a key", with({"--listen", busy, "--tls-key", certs->key_file}),
       "both --tls-cert and --tls-key are required"},
      {"every interface", with({"--listen", ":0"}), tlsNeeded},
      {"a host name", with({"--listen", "localhost:0"}), tlsNeeded},
      {"a LAN address", with({"--listen", "192.168.1.5:0"}), tlsNeeded},
      {"no uploads", with({"--listen", busy, "--max-concurrent-uploads", "0"}),
       "--max-concurrent-uploads must be 1-64"},
      {"too many uploads", with({"--listen", busy, "--max-concurrent-uploads", "65"}),
       "--max-concurrent-uploads must be 1-64"},
      {"quic without TLS", with({"--listen", busy, "--quic"}),
       "--quic requires --tls-cert and --tls-key"},
      {"one upload", with({"--listen", busy, "--max-concurrent-uploads", "1"}), inUse},
      {"64 uploads", with({"--listen", busy, "--max-concurrent-uploads", "64"}), inUse},
      {"http to loopback", {"--upstream", "http://127.0.0.1:9", "--listen", busy}, inUse},
      {"TLS beyond loopback",
       with({"--listen", "0.0.0.0:" + std::to_string(taken.port()), "--tls-cert",
             certs->cert_file, "--tls-key", certs->key_file}),
       inUse},
      {"missing certificate",
       with({"--listen", "127.0.0.1:0", "--tls-cert", dir.Join("none.pem"), "--tls-key",
             certs->key_file}),
       "none.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"relay", "gateway"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult r = RunProgram(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("tarnoval-edge: ")) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST(RelayGateway, ServesTheControlRoutesOverTLSUntilTerminated) {
  testing_util::TempDir dir;
  auto certs = testing_util::MakeTestCertificates(dir);
  ASSERT_TRUE(certs) << certs.error().message();
  // The scripted upstream answers every forwarded request with cp.body and records each request
  // for the checks below.
  testing_util::ScriptedUpstream cp;
  cp.body = R"({"node_id":"node-1"})";
  testing_util::ChildOptions options;
  // Writing stderr to a file lets a failed start print the gateway's own error.
  options.err = testing_util::Stream::File(dir.Join("stderr"));
  auto gateway = testing_util::StartProgram(
      {"relay", "gateway", "--upstream", cp.running.url(), "--listen", "127.0.0.1:0",
       "--tls-cert", certs->cert_file, "--tls-key", certs->key_file,
       "--ignore-environment-proxy"},
      options);
  int port = gateway.ListeningPort();
  ASSERT_NE(port, 0) << testing_util::ReadAll(dir.Join("stderr"));
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);

  // The client trusts the test CA and uses no proxy, so its requests go straight to the gateway on
  // loopback.
  auto transport = platform::http::DefaultTransport();
  transport.proxy.mode = platform::net::ProxyMode::kNone;
  transport.ca_file = certs->ca_file;
  platform::http::HttpClient client(transport);
  auto health = platform::http::NewRequest("GET", origin + "/health");
  ASSERT_TRUE(health);
  auto up = client.Do(platform::Context::Background(), *health);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->body, R"({"status":"ok","role":"relay","mode":"control"})");

  // The attach call must reach the upstream with the caller's Authorization header unchanged, and
  // the upstream's body must come back as the answer.
  auto attach = platform::http::NewRequest("POST", origin + "/edge/agents/attach");
  ASSERT_TRUE(attach);
  attach->headers.Set("Authorization", "Bearer agent-7");
  attach->body_bytes = "{}";
  auto attached = client.Do(platform::Context::Background(), *attach);
  ASSERT_TRUE(attached) << attached.error().message();
  EXPECT_EQ(attached->status_code, 200);
  EXPECT_EQ(attached->body, cp.body);
  ASSERT_EQ(cp.Requests().size(), 1u);
  EXPECT_EQ(cp.Requests()[0].headers.Get("Authorization"), "Bearer agent-7");

  // No sequence uploads on a gateway.
  auto upload = platform::http::NewRequest("POST", origin + "/v1/sequence-uploads");
  ASSERT_TRUE(upload);
  upload->body_bytes = "x";
  auto refused = client.Do(platform::Context::Background(), *upload);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_code, 404);

  // Real HTTP/2 clients on the same listener: curl chooses h2 by ALPN, and
  // nghttp speaks nothing else, so an answer at all shows h2 was served.
  auto curl = testing_util::RunShell("curl -sS --http2 --max-time 30 --cacert " + certs->ca_file +
                                     " -w ' %{http_version}' " + origin + "/health");
  EXPECT_EQ(curl.status, 0);
  EXPECT_EQ(curl.out, R"({"status":"ok","role":"relay","mode":"control"} 2)");
  if (testing_util::RunShell("command -v nghttp >/dev/null").status != 0) {
    GTEST_SKIP() << "nghttp (nghttp2-client) is not installed";
  }
  // A second agent credential and a body file show that nghttp's request is forwarded with its own
  // header and body, as the upstream's second recorded request.
  auto nghttp = testing_util::RunShell("nghttp -t 30 -H 'authorization: Bearer agent-9' -d " +
                                       dir.Write("attach.json", "{}") + " " + origin +
                                       "/edge/agents/attach");
  EXPECT_EQ(nghttp.status, 0);
  // nghttp cannot match a certificate to an IP address, so it warns first.
  EXPECT_TRUE(nghttp.out.ends_with("\n" + cp.body)) << nghttp.out;
  ASSERT_EQ(cp.Requests().size(), 2u);
  EXPECT_EQ(cp.Requests()[1].headers.Get("Authorization"), "Bearer agent-9");
  EXPECT_EQ(cp.Requests()[1].body, "{}");

  EXPECT_EQ(gateway.Stop(), 0);
}

// A UDP socket bound to 127.0.0.1 at a port the system picked.
struct BusyUdpPort {
  // Binding to port 0 lets the system pick a port, and getsockname reads it back. If either call
  // fails, `port` stays 0, which callers treat as no port. The socket stays bound until the
  // destructor closes it.
  BusyUdpPort() : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~BusyUdpPort() { ::close(fd); }
  int fd;
  int port = 0;
};

// Whether a TCP socket can bind 127.0.0.1 at port now.
bool tcpPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// The gateway must get past its TCP bind and fail at the UDP bind, so the port has to be taken for
// UDP but free for TCP. Up to 20 candidates are tried. Each rejected one is reset, which closes
// its socket before the next is made.
TEST(RelayGateway, QUICListenerThatCannotBindEndsTheCommand) {
  testing_util::TempDir dir;
  auto certs = testing_util::MakeTestCertificates(dir);
  ASSERT_TRUE(certs) << certs.error().message();
  // The gateway binds TCP first: the UDP port taken here must be free for
  // TCP, which tests running beside this one may be using.
  std::optional<BusyUdpPort> taken;
  for (int tries = 0; tries < 20 && !taken; ++tries) {
    taken.emplace();
    if (taken->port == 0 || !tcpPortFree(taken->port)) taken.reset();
  }
  ASSERT_TRUE(taken);
  BusyUdpPort& udp = *taken;
  const std::string addr = "127.0.0.1:" + std::to_string(udp.port);
  CommandResult r = RunProgram({"relay", "gateway", "--upstream", "https://cp.example", "--listen",
                                addr, "--tls-cert", certs->cert_file, "--tls-key",
                                certs->key_file, "--quic"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarnoval-edge: listen udp " + addr + ": bind: address already in use\n");
}

// The part grant a control plane hands out for one part of upload up-1.
std::string prepareAnswer(const std::string& partURL) {
  nlohmann::json parts = nlohmann::json::array({{{"part_number", 1}, {"url", partURL}}});
  return nlohmann::json{{"uploaded", false},
                        {"transfer_grant",
                         {{"fields",
                           {{"upload_id", "up-1"}, {"part_size_bytes", 4096}, {"parts", parts}}}}}}
      .dump();
}

// Over HTTP/3 on the TCP listener's port number, only the part route
// exists; a part without the grant's credential is refused before storage
// is reached; and QUIC peers that send garbage or never finish a handshake
// hold none of the upload slots the TCP listener shares.
TEST(RelayGateway, QUICCarriesOnlyUploadPartsAndHostilePeersHoldNoSlot) {
  if (!testing_util::HaveGtlsClient()) {
    GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  }
  testing_util::TempDir dir;
  auto certs = testing_util::MakeTestCertificates(dir);
  ASSERT_TRUE(certs) << certs.error().message();
  // The fake storage records requests, so the test can show a refused part never reaches it.
  auto storage = testing_util::FakeStorage::Start(*certs);
  ASSERT_TRUE(storage) << storage.error().message();
  testing_util::ScriptedUpstream cp;
  cp.body = prepareAnswer((*storage)->PartURL("up-1", 1));
  testing_util::ChildOptions options;
  options.err = testing_util::Stream::File(dir.Join("stderr"));
  options.env["SSL_CERT_FILE"] = certs->ca_file;  // the gateway trusts the test storage
  // Only one upload slot is allowed. If the hostile QUIC peers held it, the final TCP part upload
  // could not be served.
  auto gateway = testing_util::StartProgram(
      {"relay", "gateway", "--upstream", cp.running.url(), "--listen", "127.0.0.1:0",
       "--tls-cert", certs->cert_file, "--tls-key", certs->key_file, "--quic",
       "--max-concurrent-uploads", "1", "--ignore-environment-proxy"},
      options);
  int port = gateway.ListeningPort();
  ASSERT_NE(port, 0) << testing_util::ReadAll(dir.Join("stderr"));
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);
  auto transport = platform::http::DefaultTransport();
  transport.proxy.mode = platform::net::ProxyMode::kNone;
  transport.ca_file = certs->ca_file;
  platform::http::HttpClient client(transport);
  // Every request carries the agent-7 credential. A failed request yields an empty response, so
  // the status checks that follow fail instead of reading an absent answer.
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    auto request = platform::http::NewRequest(method, origin + path);
    EXPECT_TRUE(request);
    request->headers.Set("Authorization", "Bearer agent-7");
    request->body_bytes = body;
    auto answer = client.Do(platform::Context::Background(), *request);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : platform::http::HttpResponse{};
  };

  // Prepare goes over TCP to the scripted upstream, whose answer is prepareAnswer; the gateway's
  // version of the part URL is read from the reply.
  auto prepared = send("POST", "/edge/agents/agent-1/submissions/job-1/task-1/prepare", "{}");
  ASSERT_EQ(prepared.status_code, 200) << prepared.body;
  const std::string partPath = nlohmann::json::parse(prepared.body)["transfer_grant"]["fields"]
                                                                   ["parts"][0]["url"];
  ASSERT_TRUE(partPath.starts_with("/v1/upload-parts/")) << partPath;

  // The QUIC handshake succeeds, but /health is 404 over HTTP/3 because only the part route exists
  // there. The log is cut to 4000 characters on failure.
  auto health = testing_util::RunGtlsClient(port, testing_util::GtlsRequest::Get("/health"));
  EXPECT_TRUE(health.handshake);
  ASSERT_EQ(health.answers.size(), 1u) << health.log.substr(0, 4000);
  EXPECT_EQ(health.answers.begin()->second.status, 404);
  // 4096 bytes matches the grant's part_size_bytes.
  const std::string part = testing_util::RandomBytes(4096, 9);
  // This HTTP/3 PUT has no Authorization header. It must get 403 with the grant message while the
  // storage stays untouched.
  auto anonymous = testing_util::RunGtlsClient(
      port, testing_util::GtlsRequest::Send("PUT", partPath, dir.Write("part", part)));
  ASSERT_EQ(anonymous.answers.size(), 1u) << anonymous.log.substr(0, 4000);
  EXPECT_EQ(anonymous.answers.begin()->second.status, 403);
  EXPECT_EQ(anonymous.answers.begin()->second.body, "upload grant unavailable\n");
  EXPECT_TRUE((*storage)->Requests().empty());

  // Three rounds of a client Initial plus a 1300-byte filler datagram. Afterwards the single-slot
  // gateway must still store a part sent over TCP.
  testing_util::UdpPeer hostile(port);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(hostile.Send(testing_util::ClientInitial()));
    EXPECT_TRUE(hostile.Send(std::vector<uint8_t>(1300, 0x5a)));
  }
  auto stored = send("PUT", partPath, part);
  EXPECT_EQ(stored.status_code, 200) << stored.body;
  // The returned ETag must be the storage's own for these bytes, and exactly one storage request
  // shows only this upload got through.
  EXPECT_EQ(stored.headers.Get("ETag"), testing_util::FakeStorage::ETagFor(part));
  EXPECT_EQ((*storage)->Requests().size(), 1u);
  EXPECT_EQ(gateway.Stop(), 0);
}

}  // namespace

// relay gateway through the built program: its start-up checks in order, and
// serving the control routes over TLS until terminated.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "testing/certs.h"
#include "testing/net.h"
#include "testing/scripted_upstream.h"
#include "testing/testing.h"

namespace {

using testing_util::CommandResult;
using testing_util::RunProgram;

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
  const std::vector<std::string> https = {"--upstream", "https://cp.example"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = https;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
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
  testing_util::ScriptedUpstream cp;
  cp.body = R"({"node_id":"node-1"})";
  testing_util::ChildOptions options;
  options.err = testing_util::Stream::File(dir.Join("stderr"));
  auto gateway = testing_util::StartProgram(
      {"relay", "gateway", "--upstream", cp.running.url(), "--listen", "127.0.0.1:0",
       "--tls-cert", certs->cert_file, "--tls-key", certs->key_file,
       "--ignore-environment-proxy"},
      options);
  int port = gateway.ListeningPort();
  ASSERT_NE(port, 0) << testing_util::ReadAll(dir.Join("stderr"));
  const std::string origin = "https://127.0.0.1:" + std::to_string(port);

  auto transport = platform::http::DefaultTransport();
  transport.proxy.mode = platform::net::ProxyMode::kNone;
  transport.ca_file = certs->ca_file;
  platform::http::HttpClient client(transport);
  auto health = platform::http::NewRequest("GET", origin + "/health");
  ASSERT_TRUE(health);
  auto up = client.Do(platform::Context::Background(), *health);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->body, R"({"status":"ok","role":"relay","mode":"control"})");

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

  EXPECT_EQ(gateway.Stop(), 0);
}

}  // namespace

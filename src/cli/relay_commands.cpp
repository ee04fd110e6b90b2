// relay serve: the Relay inside a local network, accepting Agents' sequence
// uploads and handing them to one upstream until a signal stops it. relay
// gateway: a Relay that only carries Agents' control calls and upload parts
// to one fixed control-plane origin.
#include <chrono>
#include <memory>
#include <string>

#include "auth/token.h"
#include "cli/commands.h"
#include "cli/conventions.h"
#include "evidence/writer.h"
#include "platform/flags/flags.h"
#include "platform/http/client.h"
#include "platform/net/host_port.h"
#include "platform/net/ip.h"
#include "platform/os/signals.h"
#include "platform/base/strings.h"
#include "relay/relay.h"
#include "saas/client.h"
#include "platform/http/serve.h"

namespace cli {

namespace {

using platform::Fail;
using platform::Status;

// One client for every upstream request of the Relay; a proof-mode forward
// of a spooled body must complete within this time.
constexpr auto kRelayRequestTimeout = std::chrono::minutes(10);

platform::http::HttpClient relayClient(bool ignoreEnvironmentProxy) {
  auto options = platform::http::DefaultTransport();
  if (ignoreEnvironmentProxy) options.proxy.mode = platform::net::ProxyMode::kNone;
  options.timeout = kRelayRequestTimeout;
  return platform::http::HttpClient(options);
}

// The gateway's own limits: a part of the largest size must move within the
// half hour its storage PUT may take.
constexpr auto kGatewayHeaderTimeout = std::chrono::seconds(10);
constexpr auto kGatewayTransferTimeout = std::chrono::minutes(30);
constexpr auto kGatewayIdleTimeout = std::chrono::seconds(60);
// What one HTTP/3 client can make the gateway buffer: a stream's and a
// connection's flow-control window; and the largest request head.
constexpr size_t kQUICStreamWindow = 1 << 20;
constexpr size_t kQUICConnectionWindow = 8 << 20;
constexpr size_t kQUICMaxHeaderBytes = 16384;

struct GatewayOptions {
  std::string upstream, listen, tlsCert, tlsKey;
  bool quic = false, ignoreProxy = false;
  int maxConcurrentUploads = 8;
};

// The start-up checks, in the order their messages take precedence.
Status checkGateway(const GatewayOptions& o) {
  if (!secureEndpoint(o.upstream)) return Fail("--upstream requires an HTTPS origin");
  auto hostPort = platform::net::SplitHostPort(o.listen);
  if (!hostPort) return Fail(hostPort.error());
  bool tls = !o.tlsCert.empty() && !o.tlsKey.empty();
  if (!tls && (!o.tlsCert.empty() || !o.tlsKey.empty())) {
    return Fail("both --tls-cert and --tls-key are required");
  }
  // Without TLS the Agents' credentials would cross the network in the clear.
  if (!tls && !platform::net::IsLoopbackIP(hostPort->host)) {
    return Fail("non-loopback listeners require --tls-cert and --tls-key");
  }
  if (o.maxConcurrentUploads < 1 || o.maxConcurrentUploads > 64) {
    return Fail("--max-concurrent-uploads must be 1-64");
  }
  if (o.quic && !tls) return Fail("--quic requires --tls-cert and --tls-key");
  return {};
}

// The gateway's HTTP/3 listener: upload parts only, on the same Server as
// the TCP listener, so that both share its tokens and upload slots; one
// connection may stream as many parts at once as there are slots.
platform::http::h3::ServerConfig gatewayQUIC(const GatewayOptions& o, relay::Server& server) {
  platform::http::h3::ServerConfig quic;
  quic.addr = o.listen;
  quic.handler = server.UploadPartHandler();
  quic.tls_cert_file = o.tlsCert;
  quic.tls_key_file = o.tlsKey;
  quic.max_streams = static_cast<size_t>(o.maxConcurrentUploads);
  quic.stream_window = kQUICStreamWindow;
  quic.connection_window = kQUICConnectionWindow;
  quic.max_header_bytes = kQUICMaxHeaderBytes;
  quic.idle_timeout = kGatewayIdleTimeout;
  quic.read_timeout = kGatewayTransferTimeout;
  quic.write_timeout = kGatewayTransferTimeout;
  return quic;
}

}  // namespace

Status RelayGateway(const Args& args) {
  GatewayOptions o;
  platform::flags::FlagSet flags("relay gateway");
  flags.String(&o.upstream, "upstream", "", "fixed Tarnoval SaaS HTTPS origin");
  flags.String(&o.listen, "listen", "127.0.0.1:8080", "listen address; TLS required beyond loopback");
  flags.String(&o.tlsCert, "tls-cert", "", "TLS certificate chain file");
  flags.String(&o.tlsKey, "tls-key", "", "TLS private key file");
  flags.Bool(&o.quic, "quic", false,
             "also accept upload parts over HTTP/3 on the same UDP port; requires TLS");
  flags.Int(&o.maxConcurrentUploads, "max-concurrent-uploads", 8,
            "maximum concurrent storage streams (1-64)");
  flags.Bool(&o.ignoreProxy, "ignore-environment-proxy", false, "ignore environment proxy");
  if (auto parsed = flags.Parse(args); !parsed) return parsed;
  if (auto checked = checkGateway(o); !checked) return checked;

  relay::Server server;
  server.MaxConcurrentUploads = o.maxConcurrentUploads;
  server.UpstreamURL = o.upstream;
  server.Client = relayClient(o.ignoreProxy);

  platform::http::ServerConfig config;
  config.addr = o.listen;
  config.handler = server.ControlHandler();
  config.tls_cert_file = o.tlsCert;
  config.tls_key_file = o.tlsKey;
  config.read_header_timeout = kGatewayHeaderTimeout;
  config.read_timeout = kGatewayTransferTimeout;
  config.write_timeout = kGatewayTransferTimeout;
  config.idle_timeout = kGatewayIdleTimeout;

  auto stop = platform::os::SignalContext::Notify(platform::Context::Background());
  if (!stop) return Fail(stop.error());
  auto served = o.quic ? platform::http::ListenWithQUIC(stop->context(), std::move(config),
                                                        gatewayQUIC(o, server))
                       : platform::http::Listen(stop->context(), std::move(config));
  stop->Stop();
  return served;
}

Status RelayServe(const Args& args) {
  bool controlProxy = false, ignoreProxy = false;
  std::string listen, upstream, upstreamMode, agentTokenFile, relayTokenFile, saasAPIKeyFile,
      tenantID, relayID, spool, stateDir, evidencePath;
  platform::flags::FlagSet flags("relay serve");
  flags.Bool(
      &controlProxy, "control-proxy", false,
      "forward bounded Agent lifecycle/file-validation requests using each Agent credential");
  flags.String(&listen, "listen", ":8080", "listen address");
  flags.String(&upstream, "upstream", "", "control-plane base URL");
  flags.String(&upstreamMode, "upstream-mode", "proof", "upstream adapter: proof or saas");
  flags.String(&agentTokenFile, "agent-token-file", "", "agent token file");
  flags.String(&relayTokenFile, "relay-token-file", "", "relay token file");
  flags.String(&saasAPIKeyFile, "saas-api-key-file", "", "Tarnoval SaaS customer API key file");
  flags.String(&tenantID, "tenant-id", "", "Tarnoval SaaS tenant ID");
  flags.String(&relayID, "relay-id", "", "registered relay identity");
  flags.String(&spool, "spool", "", "bounded spool directory");
  flags.String(&stateDir, "state-dir", "", "durable Relay state and idempotency ledger");
  flags.String(&evidencePath, "evidence", "", "evidence JSONL path");
  flags.Bool(&ignoreProxy, "ignore-environment-proxy", false, "ignore environment proxy");
  if (auto parsed = flags.Parse(args); !parsed) return parsed;

  if (upstream.empty() || agentTokenFile.empty() || relayID.empty() || spool.empty()) {
    return Fail("--upstream, --agent-token-file, --relay-id, and --spool are required");
  }
  // Read before the mode is examined, so a bad token file is reported first.
  auto agentToken = auth::ReadToken(agentTokenFile);
  if (!agentToken) return Fail(agentToken.error());

  std::string relayToken;
  std::shared_ptr<saas::Client> saasClient;
  if (upstreamMode == "saas") {
    if (saasAPIKeyFile.empty() || tenantID.empty() || stateDir.empty()) {
      return Fail("saas mode requires --saas-api-key-file, --tenant-id, and --state-dir");
    }
    auto apiKey = auth::ReadToken(saasAPIKeyFile);
    if (!apiKey) return Fail(apiKey.error());
    saasClient = std::make_shared<saas::Client>();
    saasClient->BaseURL = platform::TrimTrailingSlashes(upstream);
    saasClient->APIKey = *apiKey;
    saasClient->TenantID = tenantID;
    saasClient->RelayID = relayID;
    saasClient->StateDir = stateDir;
  } else if (upstreamMode == "proof") {
    if (relayTokenFile.empty()) return Fail("proof mode requires --relay-token-file");
    auto token = auth::ReadToken(relayTokenFile);
    if (!token) return Fail(token.error());
    relayToken = *token;
  } else {
    return Fail("unsupported --upstream-mode " + platform::Quote(upstreamMode));
  }

  relay::Server server;
  server.ControlProxyEnabled = controlProxy;
  server.UpstreamURL = upstream;
  server.AgentToken = *agentToken;
  server.RelayToken = relayToken;
  server.RelayID = relayID;
  server.SpoolDir = spool;
  server.Client = relayClient(ignoreProxy);
  if (!evidencePath.empty()) server.Evidence = evidence::New(evidencePath);
  // The Relay's one client also carries the SaaS API calls and part uploads.
  if (saasClient) saasClient->HTTP = server.Client;
  server.SaaS = saasClient;

  auto stop = platform::os::SignalContext::Notify(platform::Context::Background());
  if (!stop) return Fail(stop.error());
  // Leftovers of a crashed run go once the address is ours, so a second
  // Relay started by mistake on the same address touches nothing.
  auto served = platform::http::Listen(stop->context(), listen, server.Handler(),
                                       [&server] { return server.RemoveLeftovers(); });
  stop->Stop();
  return served;
}

}  // namespace cli

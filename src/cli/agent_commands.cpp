// agent run, agent status and agent stop: start the Agent in the
// foreground, and look at or end one that runs in another process through
// its state directory only.
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/runtime.h"
#include "agent/runtime_config.h"
#include "agent/runtime_files.h"
#include "agent/state_dir.h"
#include "auth/token.h"
#include "cli/commands.h"
#include "cli/connection_file.h"
#include "cli/conventions.h"
#include "cli/source_revision.h"
#include "platform/base/strings.h"
#include "platform/flags/flags.h"
#include "platform/http/h3/client.h"
#include "platform/net/proxy.h"
#include "platform/os/env.h"
#include "platform/os/signals.h"
#include "platform/os/terminal.h"
#include "roots/grants.h"

namespace cli {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

// Used by controlPlaneClient as the limit for each whole control-plane request.
constexpr auto kControlPlaneTimeout = std::chrono::seconds(300);

// Filled by parseRunOptions, whose flag defaults apply; concurrency is range-checked later by
// AgentRun.
struct runOptions {
  std::string connectionFile, url, tokenFile, name, stateDir, hardwareID, startMode, startedBy,
      viaRelay, transport;
  bool sharedSourcing = false, ignoreProxy = false;
  platform::flags::Duration heartbeat{};
  int concurrency = 4;
  stringsFlag roots;
};

// Environment variables supply the flag defaults, so a flag given on the command line overrides
// its variable.
Status parseRunOptions(const Args& args, const std::string& defaultName, runOptions& o) {
  // A non-empty TARNOVAL_AGENT_NAME replaces the computed default name as the --name default;
  // AgentRun reads it again to decide whether the name is custom.
  std::string envName = envValue("TARNOVAL_AGENT_NAME", "");
  platform::flags::FlagSet flags("agent run");
  flags.String(&o.connectionFile, "connection-file", "",
               "private connection file downloaded from Tarnoval Connections");
  flags.String(&o.url, "url", envValue("TARNOVAL_URL", ""), "Tarnoval control-plane URL");
  flags.String(&o.tokenFile, "token-file", envValue("TARNOVAL_TOKEN_FILE", ""),
               "Tarnoval API key or login token file");
  flags.String(&o.name, "name", envName.empty() ? defaultName : envName, "stable Agent identity name");
  flags.String(&o.stateDir, "state-dir", stateDirDefault(), kStateDirHelp);
  flags.String(&o.hardwareID, "hardware-id", "", "hashed diagnostic hardware identity override");
  flags.String(&o.startMode, "start-mode", envValue("TARNOVAL_AGENT_START", "manual"),
               "dcc, login, system, or manual");
  flags.String(&o.startedBy, "started-by", envValue("TARNOVAL_AGENT_STARTED_BY", ""),
               "launcher such as Nuke");
  flags.String(&o.viaRelay, "via-relay-node-id", envValue("TARNOVAL_RELAY_NODE_ID", ""),
               "registered Relay node identity");
  flags.Bool(&o.sharedSourcing, "shared-sourcing", envBool("TARNOVAL_AGENT_SHARED_SOURCING", false),
             "accept tenant-wide source acquisition work");
  flags.DurationFlag(&o.heartbeat, "heartbeat-interval", std::chrono::seconds(30), "heartbeat interval");
  flags.Int(&o.concurrency, "upload-concurrency", 4, "parallel upload parts (1-32), direct or relayed");
  flags.String(&o.transport, "relay-upload-transport", "https",
               "Relay part transport: https or quic (direct UDP; no fallback)");
  flags.Bool(&o.ignoreProxy, "ignore-environment-proxy", false,
             "ignore HTTP_PROXY, HTTPS_PROXY, and NO_PROXY");
  flags.Var(&o.roots, "root", "root_id=/absolute/path; repeatable");
  return flags.Parse(args);
}

// The stored, environment and command-line grants combined, later ones
// replacing earlier ones; saved when the environment or command line gave
// any.
Result<roots::Grants> combineGrants(const std::string& stateDir, const runOptions& o) {
  // Stored grants load first, then environment grants and command-line grants overwrite entries
  // with the same ID. Example: stored {a:/x}, environment {a:/y}, command line {b:/z} gives {a:/y,
  // b:/z}, which is saved.
  auto stored = roots::LoadGrants(stateDir);
  if (!stored) return Fail(stored.error());
  auto env = roots::ParseEnvironmentGrants(envValue("TARNOVAL_AGENT_ROOT", ""),
                                           envValue("TARNOVAL_AGENT_ROOTS_JSON", ""));
  if (!env) return Fail(env.error());
  auto given = roots::ParseGrants(o.roots.values);
  if (!given) return Fail(given.error());
  roots::Grants combined = std::move(*stored);
  for (const auto& [id, path] : *env) combined[id] = path;
  for (const auto& [id, path] : *given) combined[id] = path;
  // When neither source gave grants, the stored set is returned unchanged and nothing is written.
  if (!env->empty() || !given->empty()) {
    if (auto saved = roots::SaveGrants(stateDir, combined); !saved) return Fail(saved.error());
  }
  return combined;
}

// The start-up checks of the QUIC part transport, then the client that
// carries Relay parts over HTTP/3: direct UDP to the Relay, the system trust
// store (or SSL_CERT_FILE and SSL_CERT_DIR), no overall time-out (the part
// uploader sets its own).
Result<platform::http::HttpClient> quicRelayClient(const std::string& url,
                                                    const std::string& relayID,
                                                    bool ignoreProxy) {
  if (relayID.empty() || !url.starts_with("https://") || !secureEndpoint(url)) {
    return Fail("QUIC uploads require a Relay identity and HTTPS origin");
  }
  // QUIC cannot go through an HTTP proxy, so a proxy that the environment would apply to this URL
  // is refused unless proxies are ignored.
  if (!ignoreProxy) {
    platform::net::ProxyConfig proxy;
    proxy.env = platform::net::ProxyEnvironment::FromProcess();
    if (platform::net::ProxyForURL(proxy, url)) {
      return Fail("QUIC uses direct UDP; configure NO_PROXY for the Relay or explicitly use "
                  "--ignore-environment-proxy");
    }
  }
  auto transport = platform::http::h3::NewHttp3Transport(platform::http::h3::DefaultHttp3Options());
  // HttpDuration(0) sets no overall time-out on this client.
  return platform::http::HttpClient(std::move(transport), platform::http::HttpDuration(0), true);
}

platform::http::HttpClient controlPlaneClient(bool ignoreProxy) {
  auto options = platform::http::DefaultTransport();
  if (ignoreProxy) options.proxy.mode = platform::net::ProxyMode::kNone;
  options.timeout = kControlPlaneTimeout;
  return platform::http::HttpClient(options);
}

}  // namespace

Status AgentRun(const Args& args) {
  const std::string defaultName = agent::DefaultAgentName();
  runOptions o;
  if (auto s = parseRunOptions(args, defaultName, o); !s) return s;
  // Options are checked before any file is read or any state is touched.
  if (o.concurrency < 1 || o.concurrency > 32) return Fail("--upload-concurrency must be 1-32");
  if (o.transport != "https" && o.transport != "quic") {
    return Fail("--relay-upload-transport must be https or quic");
  }
  std::string token;
  bool fileToken = false;
  // A connection file supplies the URL, name, Relay ID and token, replacing those flags and their
  // environment values, and --token-file is then not read; only a differing non-empty --url is
  // treated as a conflict.
  if (!o.connectionFile.empty()) {
    auto conn = readConnectionFile(o.connectionFile);
    if (!conn) return Fail(conn.error());
    if (!o.url.empty() && o.url != conn->url) {
      return Fail("connection file URL conflicts with --url or TARNOVAL_URL");
    }
    o.url = conn->url;
    o.name = conn->name;
    o.viaRelay = conn->relay_id;
    token = conn->token;
    fileToken = true;
  }
  // The same message covers a missing URL and a missing token file.
  const char* required = "--url and --token-file are required (or set TARNOVAL_URL and TARNOVAL_TOKEN_FILE)";
  if (o.url.empty()) return Fail(required);
  if (!fileToken) {
    if (o.tokenFile.empty()) return Fail(required);
    auto read = auth::ReadToken(o.tokenFile);
    if (!read) return Fail(read.error());
    token = *read;
  }
  // The state directory is resolved first because the grants are loaded from it and saved to it.
  auto stateDir = resolveStateDir(o.stateDir);
  if (!stateDir) return Fail(stateDir.error());
  auto grants = combineGrants(*stateDir, o);
  if (!grants) return Fail(grants.error());
  std::optional<platform::http::HttpClient> relayClient;
  // A Relay client is built only for quic; with https, RelayUploadClient stays empty.
  if (o.transport == "quic") {
    auto client = quicRelayClient(o.url, o.viaRelay, o.ignoreProxy);
    if (!client) return Fail(client.error());
    relayClient = std::move(*client);
  }

  // The returned context ends when the process receives a signal; stop stays alive until
  // RunRuntime returns.
  auto stop = platform::os::SignalContext::Notify(platform::Context::Background());
  if (!stop) return Fail(stop.error());
  std::string envName = envValue("TARNOVAL_AGENT_NAME", "");
  agent::RuntimeConfig config;
  config.RelayUploadClient = std::move(relayClient);
  config.UploadConcurrency = o.concurrency;
  config.BaseURL = o.url;
  config.Token = token;
  config.PreferredName = o.name;
  // The name counts as custom when the environment set one or the final name differs from the
  // default. A connection file's name therefore counts as custom unless it equals the default.
  config.CustomName = !envName.empty() || o.name != defaultName;
  config.StateDir = *stateDir;
  config.HardwareID = o.hardwareID;
  config.StartMode = o.startMode;
  config.StartedBy = o.startedBy;
  config.Version = SourceRevision();
  config.ViaRelayNodeID = o.viaRelay;
  config.SharedSourcing = o.sharedSourcing;
  config.RootGrants = std::move(*grants);
  config.ReloadStoredRoots = true;
  config.HeartbeatInterval = o.heartbeat;
  // A person watching sees what each task does; logs get only the lines.
  if (platform::os::IsTerminal(platform::os::StandardStream::kError)) {
    // TerminalProgress writes to stderr only when stderr is a terminal.
    config.TaskProgress = std::make_shared<agent::TerminalProgress>(stderr);
  }
  config.Client = controlPlaneClient(o.ignoreProxy);
  return agent::RunRuntime(stop->context(), std::move(config));
}

// Reads the state file of an Agent that may run in another process and prints it, without
// contacting that Agent.
Status AgentStatus(const Args& args) {
  std::string stateDirOption;
  platform::flags::FlagSet flags("agent status");
  flags.String(&stateDirOption, "state-dir", stateDirDefault(), kStateDirHelp);
  if (auto s = flags.Parse(args); !s) return s;
  auto stateDir = resolveStateDir(stateDirOption);
  if (!stateDir) return Fail(stateDir.error());
  auto state = agent::ReadRuntimeState(*stateDir);
  if (!state) return Fail(state.error());
  writeOut(agent::encodeRuntimeState(*state));
  return {};
}

Status AgentStop(const Args& args) {
  std::string stateDirOption;
  platform::flags::Duration wait{};
  platform::flags::FlagSet flags("agent stop");
  flags.String(&stateDirOption, "state-dir", stateDirDefault(), kStateDirHelp);
  flags.DurationFlag(&wait, "wait", std::chrono::seconds(10), "wait for graceful shutdown");
  if (auto s = flags.Parse(args); !s) return s;
  auto stateDir = resolveStateDir(stateDirOption);
  if (!stateDir) return Fail(stateDir.error());
  auto state = agent::ReadRuntimeState(*stateDir);
  if (!state) return Fail(state.error());
  // An Agent already recorded as offline succeeds at once, and no stop request is written.
  if (state->Status == "offline") {
    writeOut("Tarnoval Agent " + state->AgentName + " is already offline\n");
    return {};
  }
  if (auto s = agent::RequestStop(*stateDir); !s) return Fail(s.error().Wrap("request Agent stop"));
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Polls the state file every 100 ms until the wait ends; read errors inside the loop are ignored
  // and polling continues. Example: a 10-second wait allows about 100 reads.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto fresh = agent::ReadRuntimeState(*stateDir);
    if (fresh && fresh->Status == "offline") {
      writeOut("Tarnoval Agent " + fresh->AgentName + " stopped\n");
      return {};
    }
  }
  // The message names the PID from the state read before the stop request.
  return Fail("Agent pid " + std::to_string(state->PID) + " did not stop within " +
              platform::flags::FormatDuration(wait));
}

}  // namespace cli

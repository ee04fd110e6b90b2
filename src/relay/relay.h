// The Relay: accepts Agents' sequence uploads, spools and hashes them, and
// hands them to one upstream (a proof control plane, or the SaaS job API);
// it can also proxy Agent control-plane calls and carry their upload parts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

#include "evidence/writer.h"
#include "model/records.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/handler.h"

namespace saas {
class Client;
}

namespace platform::http {
class Router;
}

namespace relay {

// The largest sequence-upload body the Relay accepts: 10 GiB.
inline constexpr int64_t kMaxUploadBodyBytes = 10737418240;

// Names of the Relay's own files in SpoolDir: the spool file of a sequence
// upload, and the payload file of the SaaS branch.
inline constexpr char kSpoolPattern[] = "transfer-*.multipart";
inline constexpr char kPayloadPattern[] = "payload-*.zip";

// One upload-part grant issued by the control proxy, keyed by its token.
struct controlUploadPart {
  std::string URL;            // the storage part URL as received
  std::string Authorization;  // the Agent's whole Authorization value
  int64_t MaxBytes = 0;       // the largest body a part upload may declare
  std::chrono::system_clock::time_point Expires;
};

// The parts of a spooled sequence upload that the SaaS branch submits: the
// payload zip copied out to its own file in the spool folder, and the
// sealed manifest.
struct extractedTransfer {
  std::string payloadPath;
  model::SequenceManifest manifest;
};

// Takes the multipart body in spoolPath (sent with contentType) apart into a
// new payload file in spoolDir (named from kPayloadPattern) and the
// manifest, then checks the manifest's seal and the payload against it.
// Each failure is the message the Agent sees: "expected multipart/form-data
// transfer", "duplicate payload", "duplicate manifest", "invalid manifest:
// ...", "manifest and payload are required", the seal's, "archive
// verification: ...", or the platform's. On failure no payload file is
// left. Verification stops with ctx's error once ctx ends.
platform::Result<extractedTransfer> extractTransfer(const platform::ContextPtr& ctx,
                                                    const std::string& spoolDir,
                                                    const std::string& spoolPath,
                                                    std::string_view contentType);

// Built once by a command and shared by every request task. Only
// controlUploads (under controlMu) and uploadSlots (created once) change
// after start; every other field is read-only while serving. Not copyable:
// handlers keep a pointer to it, so it must outlive the server.
struct Server {
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::once_flag uploadOnce;
  // Counting semaphore of concurrent storage streams; created on first use.
  std::unique_ptr<std::counting_semaphore<64>> uploadSlots;
  int MaxConcurrentUploads = 0;  // 0 or outside 1..64 means 8
  std::mutex controlMu;
  std::map<std::string, controlUploadPart> controlUploads;
  bool ControlProxyEnabled = false;
  std::string UpstreamURL;
  std::string AgentToken;
  std::string RelayToken;  // empty in SaaS mode
  std::string RelayID;
  std::string SpoolDir;
  platform::http::HttpClient Client;
  std::shared_ptr<evidence::Writer> Evidence;  // optional
  std::shared_ptr<saas::Client> SaaS;          // present means SaaS mode
  // Sequence-upload body limit; only tests lower it.
  int64_t MaxUploadBytes = kMaxUploadBodyBytes;
  // The clock of upload-grant expiry; only tests replace it.
  std::function<std::chrono::system_clock::time_point()> Now = std::chrono::system_clock::now;

  // The router of `relay serve`: GET /health, POST /v1/sequence-uploads and,
  // with ControlProxyEnabled, the control-proxy routes. The handler refers
  // to this Server.
  platform::http::Handler Handler();
  // The router of `relay gateway`: the control-proxy routes and GET /health
  // answering the control role.
  platform::http::Handler ControlHandler();
  // The router of the gateway's HTTP/3 listener: PUT /v1/upload-parts/{token}
  // only, sharing this Server's tokens and upload slots with the TCP one.
  platform::http::Handler UploadPartHandler();

  // Removes the spool and payload files a crashed run left in SpoolDir; each
  // belonged to a request that was never answered. Call at start-up before
  // serving requests: a file of a request in flight looks the same. A
  // SpoolDir that is missing or may not be listed holds nothing to remove;
  // other failures (SpoolDir not a folder, say) are returned, as no upload
  // could be spooled then either.
  platform::Status RemoveLeftovers();

  // POST /v1/sequence-uploads: checks the agent token, spools and hashes the
  // body, flushes it, then forwards it (proof mode) or submits it (SaaS
  // mode). The spool file is gone when it returns.
  void handleUpload(platform::http::ResponseWriter& w, platform::http::Request& r);

  // The SaaS branch of handleUpload, after the body is spooled and flushed.
  void handleSaaSUpload(platform::http::ResponseWriter& w, platform::http::Request& r,
                        const std::string& spoolPath, const std::string& agentID,
                        const std::string& transferID);

  // POST /edge/agents/{rest...} and PUT /v1/upload-parts/{token}.
  void handleControl(platform::http::ResponseWriter& w, platform::http::Request& r);
  void handleControlUpload(platform::http::ResponseWriter& w, platform::http::Request& r);

  // Replaces every storage part URL of a prepare answer by a Relay path
  // naming a fresh token, and records the tokens, all or none. Returns the
  // body to send to the Agent.
  platform::Result<std::string> relayUploadGrants(std::string_view body,
                                                  const std::string& authorization);

 private:
  // Adds POST /edge/agents/{rest...} and PUT /v1/upload-parts/{token}.
  void routeControl(platform::http::Router& router);
  // Adds PUT /v1/upload-parts/{token}.
  void routeUploadParts(platform::http::Router& router);
  void forwardUpload(platform::http::ResponseWriter& w, platform::http::Request& r,
                     const std::string& spoolPath, int64_t bytes, const evidence::Event& spooled);
};

}  // namespace relay

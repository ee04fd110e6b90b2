#include "relay/relay.h"

#include <string_view>

#include "auth/token.h"
#include "platform/base/crypto.h"
#include "platform/os/file.h"
#include "platform/base/io.h"
#include "platform/json/json.h"
#include "platform/http/router.h"
#include "platform/base/strings.h"
#include "platform/base/hashing.h"
#include "platform/http/serve.h"

namespace relay {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

constexpr size_t kCopyBufferBytes = 1 << 20;
constexpr size_t kMaxUpstreamAnswerBytes = 1 << 20;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

platform::http::Handler Server::Handler() {
  platform::http::Router router;
  // The patterns are fixed and distinct, so registering cannot fail.
  (void)router.Handle("GET /health", [](ResponseWriter& w, Request&) {
    platform::http::WriteJSON(w, 200, platform::json::Value{{"role", "relay"}, {"status", "ok"}});
  });
  (void)router.Handle("POST /v1/sequence-uploads",
                      [this](ResponseWriter& w, Request& r) { handleUpload(w, r); });
  if (ControlProxyEnabled) routeControl(router);
  return router;
}

platform::Status Server::RemoveLeftovers() {
  auto removed = platform::os::RemoveFilesIf(SpoolDir, [](std::string_view name) {
    return platform::os::IsTempName(name, kSpoolPattern) ||
           platform::os::IsTempName(name, kPayloadPattern);
  });
  // A folder that may not be listed can still take new spool files.
  if (removed || removed.error().Is(platform::ErrorKind::kNotFound) ||
      removed.error().Is(platform::ErrorKind::kPermission)) {
    return {};
  }
  return platform::Fail(removed.error().Wrap("remove leftovers"));
}

void Server::handleUpload(ResponseWriter& w, Request& r) {
  // The credential is checked before anything touches the disk.
  if (!auth::ValidBearer(r.headers.Get("Authorization"), AgentToken)) {
    platform::http::WriteJSONError(w, 401, "invalid agent credential");
    return;
  }

  if (auto made = platform::os::MkdirAll(SpoolDir, 0700); !made) {
    platform::http::WriteJSONError(w, 500, made.error().message());
    return;
  }
  auto spool = platform::os::File::CreateTemp(SpoolDir, kSpoolPattern);
  if (!spool) {
    platform::http::WriteJSONError(w, 500, spool.error().message());
    return;
  }
  const std::string spoolPath = spool->path();
  platform::os::RemoveOnExit cleanup(spoolPath);

  // Spool and hash the body in one pass, under the size limit: the hashing
  // runs beside the copy, and the device writes the spool behind it, so
  // that the flush below finds little left to write.
  platform::os::WriteBehindWriter sink(*spool);
  platform::http::MaxBytesReader body(*r.body, MaxUploadBytes, r.content_length);
  auto copied = platform::CopyHashed(sink, body, kCopyBufferBytes);
  auto closed = spool->Close();
  if (!copied) {
    platform::http::WriteJSONError(w, 400, copied.error().message());
    return;
  }
  if (!closed) {
    platform::http::WriteJSONError(w, 400, closed.error().message());
    return;
  }
  // An accepted upload must survive a crash before anything is forwarded.
  if (auto synced = platform::os::SyncPath(spoolPath); !synced) {
    platform::http::WriteJSONError(w, 500, synced.error().message());
    return;
  }

  evidence::Event spooled;
  spooled.component = "relay";
  spooled.event = "spooled";
  spooled.transfer_id = r.headers.Get("X-Tarnoval-Transfer-ID");
  spooled.agent_id = r.headers.Get("X-Tarnoval-Agent-ID");
  spooled.bytes = copied->bytes;
  spooled.sha256 = copied->sha256;
  spooled.relay_id = RelayID;
  if (Evidence) (void)Evidence->Append(spooled);  // evidence never changes an answer

  if (SaaS) {
    handleSaaSUpload(w, r, spoolPath, spooled.agent_id, spooled.transfer_id);
    return;
  }
  forwardUpload(w, r, spoolPath, copied->bytes, spooled);
}

void Server::forwardUpload(ResponseWriter& w, Request& r, const std::string& spoolPath,
                           int64_t bytes, const evidence::Event& spooled) {
  auto body = platform::os::File::OpenRead(spoolPath);
  if (!body) {
    platform::http::WriteJSONError(w, 500, body.error().message());
    return;
  }
  auto request =
      platform::http::NewRequest("POST", platform::TrimTrailingSlashes(UpstreamURL) + "/v1/sequence-uploads");
  if (!request) {
    platform::http::WriteJSONError(w, 500, request.error().message());
    return;
  }
  // A declared length makes the upstream see a fixed-length request.
  request->body = &*body;
  request->content_length = bytes;
  request->max_response_body = kMaxUpstreamAnswerBytes;
  // Only these headers leave the Relay: never the Agent's credential.
  auto& h = request->headers;
  h.Set("Content-Type", r.headers.Get("Content-Type"));
  h.Set("Authorization", "Bearer " + RelayToken);
  h.Set("X-Tarnoval-Transfer-ID", spooled.transfer_id);
  h.Set("X-Tarnoval-Agent-ID", spooled.agent_id);
  h.Set("X-Tarnoval-Relay-ID", RelayID);
  h.Set("X-Tarnoval-Relay-Body-SHA256", spooled.sha256);

  // Bound to the Agent's request: a dropped Agent cancels the forward. A
  // redirect is the upstream's answer: following it would send the Relay's
  // credential and the body's identity to another server and could report
  // an undelivered upload as delivered.
  auto answer = Client.WithRedirects(false).Do(r.context, *request);
  if (!answer) {
    platform::http::WriteJSONError(w, 502, "upstream: " + answer.error().message());
    return;
  }
  if (answer->body_error) {
    platform::http::WriteJSONError(w, 502, answer->body_error->message());
    return;
  }

  if (Evidence && isSuccess(answer->status_code)) {
    evidence::Event forwarded = spooled;
    forwarded.event = "forwarded";
    (void)Evidence->Append(forwarded);
  }

  // The spool's name goes before the answer, so that none is left once the
  // Agent has it; its blocks go after, when body closes: freeing a large
  // file's blocks takes the file system a while the Agent need not wait.
  (void)platform::os::Remove(spoolPath);
  w.headers().Set("Content-Type", answer->headers.Get("Content-Type"));
  w.headers().Set("Content-Length", std::to_string(answer->body.size()));
  w.WriteHeader(answer->status_code);
  // The Agent may be gone; nothing to tell it then.
  if (w.Write(answer->body)) (void)w.Flush();
}

}  // namespace relay

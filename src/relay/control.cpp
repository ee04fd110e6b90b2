// The control proxy and the upload-part endpoint: Agents that cannot reach
// the control plane send it their control calls through the Relay, each with
// its own credential, and upload their parts to the Relay, which streams them
// to the storage URLs that only the Relay sees.
#include <re2/re2.h>

#include <cmath>
#include <optional>
#include <semaphore>
#include <string_view>
#include <vector>

#include "auth/token.h"
#include "platform/base/clock.h"
#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/base/strings.h"
#include "platform/http/router.h"
#include "platform/json/json.h"
#include "platform/net/url.h"
#include "relay/relay.h"

namespace relay {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::http::WriteError;
using Clock = std::chrono::system_clock;

constexpr int64_t kMaxControlRequestBytes = 64 << 10;
constexpr size_t kMaxControlAnswerBytes = 2 << 20;
constexpr size_t kMaxStorageReceiptBytes = 1 << 20;
constexpr size_t kMaxGrantParts = 10000;
constexpr size_t kMaxGrantRecords = 20000;
constexpr int64_t kMaxPartBytes = 5368709120;  // 5 GiB
constexpr auto kMaxGrantLifetime = std::chrono::hours(1);
constexpr auto kPartUploadTimeout = std::chrono::minutes(30);
constexpr int kDefaultUploadSlots = 8;
constexpr char kUploadPathPrefix[] = "/v1/upload-parts/";
constexpr char kControlHealth[] = R"({"status":"ok","role":"relay","mode":"control"})";

// The Agent calls the proxy carries; nothing else under /edge/agents/ passes.
const RE2& AllowedControlPath() {
  static const RE2 re(
      "^/edge/agents/(attach|[A-Za-z0-9_-]+/(heartbeat|stop|validations/poll|"
      "validations/[A-Za-z0-9_-]+/[A-Za-z0-9_-]+|submissions/poll|"
      "submissions/[A-Za-z0-9_-]+/[A-Za-z0-9_-]+/(prepare|complete|failed)))$");
  return re;
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }
bool isRedirect(int status) { return status >= 300 && status <= 399; }

// The grant's part size when it is a whole number of bytes in 1..5 GiB.
// Sizes in range are exact as doubles, whatever form the number was written in.
std::optional<int64_t> partSize(const platform::json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (d != std::floor(d) || !(d > 0 && d <= double(kMaxPartBytes))) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The member name of obj, when obj is an object holding it.
const platform::json::Value* member(const platform::json::Value* obj, const char* name) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(name);
  return it == obj->end() ? nullptr : &*it;
}

// Presigned storage URLs: https with a host, no credentials of their own, no
// fragment; the query carries the signature.
bool validStorageURL(const std::string& text) {
  auto url = platform::net::ParseURL(text);
  return url && url->scheme == "https" && !url->host.empty() && !url->has_user_info &&
         url->fragment.empty() && text.find('#') == std::string::npos;
}

// When the grant's tokens stop working: within the hour, and never after the
// grant's own expiry; nullopt for an expiry that is unreadable or past.
std::optional<Clock::time_point> grantExpiry(const platform::json::Value* grant,
                                             Clock::time_point now) {
  Clock::time_point expiry = now + kMaxGrantLifetime;
  const platform::json::Value* at = member(grant, "expires_at");
  if (at == nullptr || !at->is_string()) return expiry;
  auto parsed = platform::ParseRFC3339(at->get<std::string>());
  if (!parsed || *parsed <= now) return std::nullopt;
  return std::min(expiry, *parsed);
}

// Releases an upload slot when the part's handler returns.
struct SlotRelease {
  std::counting_semaphore<64>& slots;
  ~SlotRelease() { slots.release(); }
};

}  // namespace

void Server::routeControl(platform::http::Router& router) {
  // The patterns are fixed and distinct, so registering cannot fail.
  (void)router.Handle("POST /edge/agents/{rest...}",
                      [this](ResponseWriter& w, Request& r) { handleControl(w, r); });
  routeUploadParts(router);
}

void Server::routeUploadParts(platform::http::Router& router) {
  (void)router.Handle("PUT /v1/upload-parts/{token}",
                      [this](ResponseWriter& w, Request& r) { handleControlUpload(w, r); });
}

platform::http::Handler Server::ControlHandler() {
  platform::http::Router router;
  routeControl(router);
  (void)router.Handle("GET /health", [](ResponseWriter& w, Request&) {
    w.headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(kControlHealth);
  });
  return router;
}

platform::http::Handler Server::UploadPartHandler() {
  platform::http::Router router;
  routeUploadParts(router);
  return router;
}

void Server::handleControl(ResponseWriter& w, Request& r) {
  if (!r.raw_query.empty() || !RE2::FullMatch(r.path, AllowedControlPath())) {
    WriteError(w, "404 page not found", 404);
    return;
  }
  // The control plane judges the token; the Relay only refuses what cannot
  // be an Agent credential.
  const std::string authorization = r.headers.Get("Authorization");
  if (!authorization.starts_with("Bearer ")) {
    WriteError(w, "agent credential required", 401);
    return;
  }
  platform::http::MaxBytesReader limited(*r.body, kMaxControlRequestBytes, r.content_length);
  auto body = platform::ReadAll(limited);
  if (!body) {
    WriteError(w, "request too large", 413);
    return;
  }

  auto request = platform::http::NewRequest(
      "POST", platform::TrimTrailingSlashes(UpstreamURL) + r.path);
  if (!request) {
    WriteError(w, "invalid upstream", 502);
    return;
  }
  request->body_bytes = std::move(*body);
  request->max_response_body = kMaxControlAnswerBytes;
  // Only these go upstream: no other header of the Agent's.
  request->headers.Set("Authorization", authorization);
  request->headers.Set("Content-Type", "application/json");
  // A redirect is the control plane's answer; following it would carry the
  // Agent's credential elsewhere.
  auto answer = Client.WithRedirects(false).Do(r.context, *request);
  if (!answer) {
    WriteError(w, "control plane unavailable", 502);
    return;
  }
  if (answer->body_error || answer->body_truncated || isRedirect(answer->status_code)) {
    WriteError(w, "invalid upstream response", 502);
    return;
  }

  std::string out = std::move(answer->body);
  if (r.path.ends_with("/prepare") && isSuccess(answer->status_code)) {
    auto rewritten = relayUploadGrants(out, authorization);
    if (!rewritten) {
      WriteError(w, "invalid or exhausted upload grants", 502);
      return;
    }
    out = std::move(*rewritten);
  }
  w.headers().Set("Content-Type", "application/json");
  w.headers().Set("Cache-Control", "no-store");
  w.WriteHeader(answer->status_code);
  (void)w.Write(out);  // the Agent may be gone; nothing to tell it then
}

platform::Result<std::string> Server::relayUploadGrants(std::string_view body,
                                                        const std::string& authorization) {
  auto fail = [](std::string_view why) {
    return platform::Fail(std::string("upload grant: ") + std::string(why));
  };
  auto doc = platform::json::Parse(body);
  if (!doc) return platform::Fail(doc.error());
  if (!doc->is_object()) return fail("answer is not an object");
  if (const auto* uploaded = member(&*doc, "uploaded");
      uploaded != nullptr && uploaded->is_boolean() && uploaded->get<bool>()) {
    return std::string(body);  // nothing to upload, nothing to issue
  }

  platform::json::Value* grant = nullptr;
  if (auto it = doc->find("transfer_grant"); it != doc->end() && it->is_object()) grant = &*it;
  platform::json::Value* fields = nullptr;
  if (grant != nullptr) {
    if (auto it = grant->find("fields"); it != grant->end() && it->is_object()) fields = &*it;
  }
  platform::json::Value* parts = nullptr;
  if (fields != nullptr) {
    if (auto it = fields->find("parts"); it != fields->end() && it->is_array()) parts = &*it;
  }
  size_t count = parts == nullptr ? 0 : parts->size();
  if (count < 1 || count > kMaxGrantParts) return fail("part count out of range");
  auto size = partSize(member(fields, "part_size_bytes"));
  if (!size) return fail("part size out of range");
  const Clock::time_point now = Now();
  auto expires = grantExpiry(grant, now);
  if (!expires) return fail("grant expired or expiry unreadable");

  std::lock_guard lock(controlMu);
  std::erase_if(controlUploads, [&](const auto& entry) { return entry.second.Expires < now; });
  if (controlUploads.size() + count > kMaxGrantRecords) return fail("too many live grants");
  // Held aside until every part has passed, so a refused grant leaves no
  // token behind.
  std::vector<std::pair<std::string, controlUploadPart>> issued;
  issued.reserve(count);
  for (auto& part : *parts) {
    if (!part.is_object()) return fail("part is not an object");
    const auto* url = member(&part, "url");
    std::string storage = url != nullptr && url->is_string() ? url->get<std::string>() : "";
    if (!validStorageURL(storage)) return fail("part URL is not a storage URL");
    std::string token = platform::RandomHex(24);
    part["url"] = kUploadPathPrefix + token;
    issued.emplace_back(std::move(token),
                        controlUploadPart{std::move(storage), authorization, *size, *expires});
  }
  std::string encoded = platform::json::Marshal(*doc);
  for (auto& [token, record] : issued) controlUploads.emplace(token, std::move(record));
  return encoded;
}

void Server::handleControlUpload(ResponseWriter& w, Request& r) {
  std::optional<controlUploadPart> grant;
  {
    std::lock_guard lock(controlMu);
    if (auto it = controlUploads.find(r.PathValue("token")); it != controlUploads.end()) {
      grant = it->second;
    }
  }
  // A wrong credential and a token never issued look the same to the caller.
  if (!grant || Now() > grant->Expires ||
      !auth::EqualSecrets(r.headers.Get("Authorization"), grant->Authorization)) {
    WriteError(w, "upload grant unavailable", 403);
    return;
  }
  if (!r.content_length || *r.content_length <= 0 || *r.content_length > grant->MaxBytes) {
    WriteError(w, "invalid part size", 400);
    return;
  }

  std::call_once(uploadOnce, [this] {
    int slots = MaxConcurrentUploads >= 1 && MaxConcurrentUploads <= 64 ? MaxConcurrentUploads
                                                                         : kDefaultUploadSlots;
    uploadSlots = std::make_unique<std::counting_semaphore<64>>(slots);
  });
  // Nothing queues here: the Agent retries when every slot is busy.
  if (!uploadSlots->try_acquire()) {
    w.headers().Set("Retry-After", "1");
    WriteError(w, "upload capacity busy", 429);
    return;
  }
  SlotRelease release{*uploadSlots};

  auto request = platform::http::NewRequest("PUT", grant->URL);
  if (!request) {
    WriteError(w, "upload unavailable", 502);
    return;
  }
  platform::http::MaxBytesReader body(*r.body, grant->MaxBytes, r.content_length);
  request->body = &body;
  request->content_length = *r.content_length;
  request->max_response_body = kMaxStorageReceiptBytes;
  request->headers.Set("Content-Type", "application/octet-stream");
  // Bound to the Agent's request: a dropped Agent cancels the storage stream.
  auto answer = Client.WithTimeout(kPartUploadTimeout).WithRedirects(false).Do(r.context, *request);
  if (!answer) {
    WriteError(w, "storage unavailable", 502);
    return;
  }
  if (answer->body_error) {
    WriteError(w, "incomplete storage receipt", 502);
    return;
  }
  std::string etag = answer->headers.Get("ETag");
  if (isRedirect(answer->status_code) || (isSuccess(answer->status_code) && etag.empty())) {
    WriteError(w, "invalid storage receipt", 502);
    return;
  }
  w.headers().Set("Cache-Control", "no-store");
  w.headers().Set("ETag", etag);
  w.WriteHeader(answer->status_code);
}

}  // namespace relay

#include "proof/server.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "auth/token.h"
#include "model/records.h"
#include "platform/os/file.h"
#include "platform/os/path.h"
#include "platform/json/json.h"
#include "platform/mime/media_type.h"
#include "platform/http/router.h"
#include "proof/job_store.h"
#include "transfer/upload_body.h"
#include "platform/base/hashing.h"
#include "platform/http/serve.h"
#include "transfer/archive.h"

namespace proof {


using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Value;

platform::http::Handler Server::Handler() {
  platform::http::Router router;
  (void)router.Handle("GET /health", [](ResponseWriter& w, Request&) {
    Value v = Value::object();
    v["role"] = "proof-control-plane";
    v["status"] = "ok";
    platform::http::WriteJSON(w, 200, v);
  });
  (void)router.Handle("POST /v1/sequence-uploads",
                      [this](ResponseWriter& w, Request& r) { handleUpload(w, r); });
  (void)router.Handle("GET /v1/jobs", [this](ResponseWriter& w, Request& r) { handleJobs(w, r); });
  return router;
}

void Server::handleUpload(ResponseWriter& w, Request& r) {
  // Credential and body type first: nothing touches the disk before them.
  if (!auth::ValidBearer(r.headers.Get("Authorization"), RelayToken)) {
    return platform::http::WriteJSONError(w, 401, "invalid relay credential");
  }
  auto boundary = platform::mime::FormDataBoundary(r.headers.Get("Content-Type"));
  if (!boundary) return platform::http::WriteJSONError(w, 400, "expected multipart/form-data");

  std::string objects = platform::os::JoinPath(DataDir, "objects");
  if (auto made = platform::os::MkdirAll(objects, 0700); !made) {
    return platform::http::WriteJSONError(w, 500, made.error().message());
  }

  platform::HashingReader body(*r.body);
  auto tmp = platform::os::File::CreateTemp(objects, kUploadPattern);
  if (!tmp) return platform::http::WriteJSONError(w, 500, tmp.error().message());
  platform::os::RemoveOnExit cleanup(tmp->path());

  // Parts, then whatever follows the closing delimiter, so the digest covers
  // the whole body the Relay hashed.
  platform::HashingWriter package(*tmp);
  auto parts = transfer::ReadUploadParts(body, *boundary, package);
  if (!parts) return platform::http::WriteJSONError(w, 400, parts.error().message());
  platform::DiscardWriter rest;
  if (auto drained = platform::Copy(rest, body, 64 << 10); !drained) {
    return platform::http::WriteJSONError(w, 400, drained.error().message());
  }
  // Flushed so that a stored archive survives a crash once jobs.json names it.
  if (auto synced = tmp->Sync(); !synced) return platform::http::WriteJSONError(w, 500, synced.error().message());
  if (auto closed = tmp->Close(); !closed) return platform::http::WriteJSONError(w, 500, closed.error().message());
  if (!parts->hasManifest || !parts->hasPayload) {
    return platform::http::WriteJSONError(w, 400, "manifest and payload are required");
  }

  std::string digest = body.HexDigest();
  std::string claimed = r.headers.Get("X-Tarnoval-Relay-Body-SHA256");
  if (claimed.empty() || claimed != digest) {
    return platform::http::WriteJSONError(w, 400, "relay body checksum mismatch");
  }
  const model::SequenceManifest& manifest = parts->manifest;
  if (auto sealed = manifest.VerifySeal(); !sealed) {
    return platform::http::WriteJSONError(w, 400, sealed.error().message());
  }
  // Bound to the request: a client that leaves stops the verification.
  if (auto verified = transfer::VerifyArchive(r.context, tmp->path(), manifest); !verified) {
    return platform::http::WriteJSONError(w, 400,
                                          verified.error().Wrap("archive verification").message());
  }

  model::Job job;
  job.job_id = model::StableJobID(manifest.batch_id, manifest.item_id);
  job.batch_id = manifest.batch_id;
  job.item_id = manifest.item_id;
  job.manifest_id = manifest.manifest_id;
  job.project_id = manifest.project_id;
  job.workload = manifest.workload;
  job.package_sha256 = package.HexDigest();
  job.package_bytes = package.bytes();
  job.state = "queued";

  platform::Result<putResult> stored = [&] {
    std::lock_guard lock(mu);
    return putJob(DataDir, job, tmp->path());
  }();
  if (!stored) return platform::http::WriteJSONError(w, 409, stored.error().message());
  model::Job answer = stored->job;
  answer.idempotent_reused = stored->reused;

  if (Evidence) {
    evidence::Event e;
    e.component = "proof-control-plane";
    e.event = "job_queued";
    e.batch_id = manifest.batch_id;
    e.item_id = manifest.item_id;
    e.manifest_id = manifest.manifest_id;
    e.transfer_id = r.headers.Get("X-Tarnoval-Transfer-ID");
    e.job_id = answer.job_id;
    e.bytes = job.package_bytes;
    e.sha256 = job.package_sha256;
    e.agent_id = r.headers.Get("X-Tarnoval-Agent-ID");
    e.relay_id = r.headers.Get("X-Tarnoval-Relay-ID");
    e.idempotent_hit = stored->reused;
    (void)Evidence->Append(std::move(e));  // a failing log never fails an upload
  }
  platform::http::WriteJSON(w, 200, model::ToJSON(answer));
}

platform::Status Server::RemoveLeftovers() {
  std::lock_guard lock(mu);
  return removeLeftovers(DataDir);
}

void Server::handleJobs(ResponseWriter& w, Request&) {
  platform::Result<state> s = [&] {
    std::lock_guard lock(mu);
    return loadState(DataDir);
  }();
  if (!s) return platform::http::WriteJSONError(w, 500, s.error().message());
  std::vector<const model::Job*> jobs;
  for (const auto& [id, job] : s->Jobs) jobs.push_back(&job);
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const model::Job* a, const model::Job* b) { return a->item_id < b->item_id; });
  Value list = Value::array();
  for (const model::Job* job : jobs) list.push_back(model::ToJSON(*job));
  platform::http::WriteJSON(w, 200, list);
}

}  // namespace proof

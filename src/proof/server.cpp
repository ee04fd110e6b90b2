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
#include "platform/http/serve.h"
#include "transfer/upload_intake.h"

namespace proof {

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::json::Value;

// The job an accepted upload becomes.
model::Job queuedJob(const model::SequenceManifest& manifest,
                     const transfer::FileChecksum& package) {
  model::Job job;
  job.job_id = model::StableJobID(manifest.batch_id, manifest.item_id);
  job.batch_id = manifest.batch_id;
  job.item_id = manifest.item_id;
  job.manifest_id = manifest.manifest_id;
  job.project_id = manifest.project_id;
  job.workload = manifest.workload;
  job.package_sha256 = package.sha256;
  job.package_bytes = package.bytes;
  job.state = "queued";
  return job;
}

evidence::Event queuedEvent(const Request& r, const model::SequenceManifest& manifest,
                            const model::Job& job, bool reused) {
  evidence::Event e;
  e.component = "proof-control-plane";
  e.event = "job_queued";
  e.batch_id = manifest.batch_id;
  e.item_id = manifest.item_id;
  e.manifest_id = manifest.manifest_id;
  e.transfer_id = r.headers.Get("X-Tarnoval-Transfer-ID");
  e.job_id = job.job_id;
  e.bytes = job.package_bytes;
  e.sha256 = job.package_sha256;
  e.agent_id = r.headers.Get("X-Tarnoval-Agent-ID");
  e.relay_id = r.headers.Get("X-Tarnoval-Relay-ID");
  e.idempotent_hit = reused;
  return e;
}

}  // namespace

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

  auto tmp = platform::os::File::CreateTemp(objects, kUploadPattern);
  if (!tmp) return platform::http::WriteJSONError(w, 500, tmp.error().message());
  platform::os::RemoveOnExit cleanup(tmp->path());

  // The body is read once: the parts, then whatever follows the closing
  // delimiter, so that its digest covers the whole body the Relay hashed.
  // The payload goes to the file as it comes, the device writing behind it,
  // while the digests and the archive check keep pace on other cores.
  platform::os::WriteBehindWriter payload(*tmp);
  auto received = transfer::ReceiveUpload(*r.body, *boundary, payload);
  if (!received) return platform::http::WriteJSONError(w, 400, received.error().message());
  // Flushed so that a stored archive survives a crash once jobs.json names it.
  if (auto synced = tmp->Sync(); !synced) return platform::http::WriteJSONError(w, 500, synced.error().message());
  if (auto closed = tmp->Close(); !closed) return platform::http::WriteJSONError(w, 500, closed.error().message());
  const transfer::UploadParts& parts = received->parts;
  if (!parts.hasManifest || !parts.hasPayload) {
    return platform::http::WriteJSONError(w, 400, "manifest and payload are required");
  }

  std::string claimed = r.headers.Get("X-Tarnoval-Relay-Body-SHA256");
  if (claimed.empty() || claimed != received->bodySHA256) {
    return platform::http::WriteJSONError(w, 400, "relay body checksum mismatch");
  }
  const model::SequenceManifest& manifest = parts.manifest;
  if (auto sealed = manifest.VerifySeal(); !sealed) {
    return platform::http::WriteJSONError(w, 400, sealed.error().message());
  }
  // Bound to the request: a client that leaves stops the verification.
  if (auto verified = received->VerifyPayload(r.context, tmp->path(), manifest); !verified) {
    return platform::http::WriteJSONError(w, 400,
                                          verified.error().Wrap("archive verification").message());
  }

  model::Job job = queuedJob(manifest, received->package);

  // Held open so that an upload the store does not keep (a resend of a
  // held job) loses its name before the answer and its blocks only after:
  // freeing a large file's blocks takes the file system a while.
  auto held = platform::os::File::OpenRead(tmp->path());
  platform::Result<putResult> stored = [&] {
    std::lock_guard lock(mu);
    return putJob(DataDir, job, tmp->path());
  }();
  if (!stored) return platform::http::WriteJSONError(w, 409, stored.error().message());
  model::Job answer = stored->job;
  answer.idempotent_reused = stored->reused;

  // A failing log never fails an upload.
  if (Evidence) (void)Evidence->Append(queuedEvent(r, manifest, job, stored->reused));
  if (held && stored->reused) (void)platform::os::Remove(tmp->path());
  platform::http::SendJSON(w, 200, model::ToJSON(answer));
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

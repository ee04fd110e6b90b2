// The SaaS branch of the sequence upload: the spooled body is taken apart,
// manifest and payload are verified, and the package is submitted through
// the SaaS client; the Agent gets the job record as a proof upstream would
// send it.
#include <utility>

#include "model/records.h"
#include "platform/http/serve.h"
#include "platform/mime/media_type.h"
#include "platform/os/file.h"
#include "relay/relay.h"
#include "saas/client.h"
#include "transfer/upload_intake.h"

namespace relay {

using platform::Fail;
using platform::Result;

namespace {

// Closes (if still open) and removes the payload file on every way out
// unless the caller takes it.
class payloadGuard {
 public:
  explicit payloadGuard(platform::os::File& file) : file_(file) {}
  ~payloadGuard() {
    if (kept_) return;
    if (file_.is_open()) (void)file_.Close();
    (void)platform::os::Remove(file_.path());
  }
  payloadGuard(const payloadGuard&) = delete;
  payloadGuard& operator=(const payloadGuard&) = delete;
  std::string keep() {
    kept_ = true;
    return file_.path();
  }

 private:
  platform::os::File& file_;
  bool kept_ = false;
};

}  // namespace

Result<extractedTransfer> extractTransfer(const platform::ContextPtr& ctx,
                                          const std::string& spoolDir,
                                          const std::string& spoolPath,
                                          std::string_view contentType) {
  auto boundary = platform::mime::FormDataBoundary(contentType);
  if (!boundary) {
    return Fail("expected multipart/form-data transfer", platform::ErrorKind::kInvalid);
  }
  auto body = platform::os::File::OpenRead(spoolPath);
  if (!body) return Fail(body.error());
  auto payload = platform::os::File::CreateTemp(spoolDir, kPayloadPattern);
  if (!payload) return Fail(payload.error());
  payloadGuard guard(*payload);

  // The payload is checked as it is copied out, so it is not read again.
  // No digests: the spool's was taken as it came, and Submit takes the
  // package's itself.
  auto received = transfer::ReceiveUpload(*body, *boundary, *payload, /*digests=*/false);
  if (!received) return Fail(received.error());
  if (auto closed = payload->Close(); !closed) return Fail(closed.error());
  const transfer::UploadParts& parts = received->parts;
  if (!parts.hasManifest || !parts.hasPayload) {
    return Fail("manifest and payload are required", platform::ErrorKind::kInvalid);
  }
  if (auto sealed = parts.manifest.VerifySeal(); !sealed) return Fail(sealed.error());
  if (auto verified = received->VerifyPayload(ctx, payload->path(), parts.manifest); !verified) {
    return Fail(verified.error().Wrap("archive verification"));
  }
  return extractedTransfer{.payloadPath = guard.keep(),
                           .manifest = std::move(received->parts.manifest)};
}

void Server::handleSaaSUpload(platform::http::ResponseWriter& w, platform::http::Request& r,
                              const std::string& spoolPath, const std::string& agentID,
                              const std::string& transferID) {
  auto extracted = extractTransfer(r.context, SpoolDir, spoolPath, r.headers.Get("Content-Type"));
  if (!extracted) {
    platform::http::WriteJSONError(w, 400, extracted.error().message());
    return;
  }
  platform::os::RemoveOnExit cleanup(extracted->payloadPath);
  const model::SequenceManifest& manifest = extracted->manifest;

  // Bound to the Agent's request: a dropped Agent ends the submission.
  auto job = SaaS->Submit(r.context, agentID, extracted->payloadPath, manifest);
  if (!job) {
    platform::http::WriteJSONError(w, 502, job.error().message());
    return;
  }

  if (Evidence) {
    evidence::Event uploaded;
    uploaded.component = "relay";
    uploaded.event = "saas_job_uploaded";
    uploaded.batch_id = manifest.batch_id;
    uploaded.item_id = manifest.item_id;
    uploaded.manifest_id = manifest.manifest_id;
    uploaded.transfer_id = transferID;
    uploaded.job_id = job->job_id;
    uploaded.bytes = job->package_bytes;
    uploaded.sha256 = job->package_sha256;
    uploaded.agent_id = agentID;
    uploaded.relay_id = RelayID;
    uploaded.idempotent_hit = job->idempotent_reused;
    (void)Evidence->Append(uploaded);  // evidence never changes an answer
  }
  platform::http::WriteJSON(w, 200, model::ToJSON(*job));
}

}  // namespace relay

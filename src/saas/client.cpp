/*
 * Submits a sealed manifest and its zip package to the hosted job API, and keeps the idempotency
 * ledger in step with what was submitted. Submit holds the client mutex for the whole call. It
 * checks the seal and the archive, hashes the package, and then either answers from the ledger or
 * calls submitNew. submitNew makes three API calls through doJSON (create the job, create its
 * upload package, complete the upload), with the part uploads from uploadParts between the last
 * two. A new job is written to the ledger only after all of these succeed.
 */
#include "saas/client.h"

#include <utility>

#include "platform/base/strings.h"
#include "platform/net/url.h"
#include "platform/os/file.h"
#include "saas/grant.h"
#include "transfer/archive.h"

namespace saas {

using platform::ContextPtr;
using platform::Fail;
using platform::Result;
using platform::json::Value;

namespace {

constexpr char kSubmissionSurface[] = "cli";
constexpr char kSubmittedBySource[] = "tarnoval-edge-relay";

// The manifest's arguments with start_frame and end_frame set to its range
// as integers; members in ascending name order, as for every map.
Value jobArguments(const model::SequenceManifest& m) {
  // Members go through a std::map first, so the output object is filled in ascending name order
  // whatever order ArgumentsToJSON yields. start_frame and end_frame overwrite any argument of the
  // same name.
  std::map<std::string, Value> members;
  Value given = model::ArgumentsToJSON(m.arguments);
  for (auto it = given.begin(); it != given.end(); ++it) members[it.key()] = it.value();
  members["start_frame"] = m.start;
  members["end_frame"] = m.end;
  Value out = Value::object();
  for (auto& [name, value] : members) out[name] = std::move(value);
  return out;
}

Value createJobBody(const std::string& tenantID, const std::string& relayID,
                    const std::string& agentID, const model::SequenceManifest& m) {
  Value body = Value::object();
  body["tenant_id"] = tenantID;
  body["project_id"] = m.project_id;
  body["workload"] = m.workload;
  // An empty model is sent as JSON null, not as an empty string.
  body["model"] = m.model.empty() ? Value(nullptr) : Value(m.model);
  body["arguments"] = jobArguments(m);
  body["submission_surface"] = kSubmissionSurface;
  // For example, batch b1 and item i2 give the job name "edge b1 / i2".
  body["job_name"] = "edge " + m.batch_id + " / " + m.item_id;
  Value by = Value::object();
  by["user"] = agentID;
  by["source"] = kSubmittedBySource;
  by["host"] = relayID;
  by["submission_surface"] = kSubmissionSurface;
  body["submitted_by"] = std::move(by);
  return body;
}

// A grant is used when it names an upload, a part size and at least one
// part; its method word is not looked at.
bool usableGrant(const uploadGrant& grant) {
  return !grant.uploadID.empty() && grant.partSize > 0 && !grant.parts.empty();
}

}  // namespace

platform::Status Client::doJSON(const ContextPtr& ctx, std::string_view method,
                                std::string_view path, const Value* request,
                                Value* destination) const {
  // The path is appended to BaseURL as given; callers escape identifier segments before passing
  // it.
  auto built = platform::http::NewRequest(std::string(method), BaseURL + std::string(path));
  if (!built) return Fail(built.error());
  built->headers.Set("Accept", "application/json");
  // The API key is set only on requests built here; putPart builds its own requests without it.
  built->headers.Set(kAPIKeyHeader, APIKey);
  if (request) {
    built->body_bytes = platform::json::Marshal(*request);
    built->headers.Set("Content-Type", "application/json");
  }
  built->max_response_body = kMaxAPIAnswerBytes;  // a longer answer is cut there

  // Redirects are turned off for this request, whatever the HTTP client's own policy.
  auto answer = HTTP.WithRedirects(false).Do(ctx, *built);
  if (!answer) return Fail(answer.error());
  // A body read error fails the call even on a 2xx status, so a broken answer is never parsed.
  if (answer->body_error) return Fail(*answer->body_error);
  // A non-2xx answer carries its status code as the error's peer status, apart from transport
  // failures, which come back without one here.
  if (answer->status_code < 200 || answer->status_code > 299) {
    return Fail(platform::Error(std::string(method) + " " + std::string(path) + " returned " +
                                answer->status + ": " +
                                std::string(platform::TrimSpace(answer->body)))
                    .WithPeerStatus(answer->status_code));
  }
  if (destination && !answer->body.empty()) {
    auto parsed = platform::json::Parse(answer->body);
    if (!parsed) return Fail(parsed.error());
    *destination = std::move(*parsed);
  }
  return {};
}

Result<model::Job> Client::Submit(const ContextPtr& ctx, const std::string& agentID,
                                  const std::string& packagePath,
                                  const model::SequenceManifest& manifest) {
  // The lock covers verification, the ledger read, every network call and the ledger write. Two
  // submissions through this client therefore cannot both miss the ledger and each create a job.
  std::lock_guard lock(mu);
  // A package that does not match its manifest is refused before the ledger lookup or any network
  // call.
  if (auto sealed = manifest.VerifySeal(); !sealed) return Fail(sealed.error());
  if (auto verified = transfer::VerifyArchive(ctx, packagePath, manifest); !verified) {
    return Fail(verified.error());
  }
  // The package's SHA-256 and byte count are taken once here. They serve both the ledger
  // comparison and the upload package request.
  auto checksum = transfer::FileSHA256(packagePath);
  if (!checksum) return Fail(checksum.error());

  // Read afresh: an edited or replaced ledger counts from the next
  // submission on.
  auto ledger = loadLedger();
  if (!ledger) return Fail(ledger.error());
  // A held entry with the same checksum returns the stored job, marked reused, without any network
  // call; a different checksum for the same manifest ID is refused.
  if (auto held = ledger->find(manifest.manifest_id); held != ledger->end()) {
    if (held->second.package_sha256 != checksum->sha256) {
      return Fail("manifest " + platform::Quote(manifest.manifest_id) +
                  " already maps to different package bytes");
    }
    model::Job job = held->second;
    job.idempotent_reused = true;
    return job;
  }

  // If submitNew fails the ledger is not written, so the next submission of this manifest goes to
  // the network again.
  auto job = submitNew(ctx, agentID, packagePath, manifest, checksum->sha256, checksum->bytes);
  if (!job) return Fail(job.error());
  (*ledger)[manifest.manifest_id] = *job;
  // A save failure returns an error in place of the job, even though submitNew completed.
  if (auto saved = saveLedger(*ledger); !saved) {
    return Fail(saved.error().Wrap("persist SaaS idempotency ledger"));
  }
  return job;
}

Result<model::Job> Client::submitNew(const ContextPtr& ctx, const std::string& agentID,
                                     const std::string& packagePath,
                                     const model::SequenceManifest& manifest,
                                     const std::string& sha256, int64_t bytes) const {
  // The job.
  Value created;
  Value jobBody = createJobBody(TenantID, RelayID, agentID, manifest);
  if (auto s = doJSON(ctx, "POST", "/jobs", &jobBody, &created); !s) {
    return Fail(s.error().Wrap("create SaaS job"));
  }
  // An answer without job.job_id decodes to an empty string; that case is refused on its own,
  // apart from decoding errors.
  auto jobID = decodeJobID(created);
  if (!jobID) return Fail(jobID.error().Wrap("create SaaS job"));
  if (jobID->empty()) return Fail("create SaaS job returned no job_id");

  // Its upload package and the storage grant.
  Value packageBody = Value::object();
  // For example, item i2 is uploaded as "i2.zip".
  packageBody["original_filename"] = manifest.item_id + ".zip";
  packageBody["total_bytes"] = bytes;
  packageBody["checksum_sha256"] = sha256;
  Value granted;
  const std::string packagePrefix = "create SaaS upload package for " + *jobID;
  // Identifiers from the answers go into paths escaped: never more segments.
  const std::string packagesPath =
      "/jobs/" + platform::net::EscapePathSegment(*jobID) + "/upload-packages";
  if (auto s = doJSON(ctx, "POST", packagesPath, &packageBody, &granted); !s) {
    return Fail(s.error().Wrap(packagePrefix));
  }
  auto grant = decodeGrant(granted);
  if (!grant) return Fail(grant.error().Wrap(packagePrefix));
  // The grant needs an upload ID, a positive part size and at least one part; otherwise only its
  // quoted method word appears in the error.
  if (!usableGrant(*grant)) {
    return Fail("SaaS returned unsupported upload grant " + platform::Quote(grant->method));
  }

  // The parts, straight from the file.
  auto package = platform::os::File::OpenRead(packagePath);
  if (!package) return Fail(package.error());
  // bytes is the count from FileSHA256, so part ranges are cut against the size that was hashed
  // and announced.
  auto receipts = uploadParts(ctx, HTTP.WithRedirects(false), *package, bytes, *grant);
  if (!receipts) return Fail(receipts.error());

  Value completeBody = Value::object();
  completeBody["upload_id"] = grant->uploadID;
  completeBody["parts"] = Value::array();
  // Receipts go into the complete request in the order uploadParts returned them, which is the
  // grant's order.
  for (const auto& r : *receipts) completeBody["parts"].push_back(transfer::ToJSON(r));
  const std::string completePath =
      packagesPath + "/" + platform::net::EscapePathSegment(grant->packageID) + "/complete";
  if (auto s = doJSON(ctx, "POST", completePath, &completeBody, nullptr); !s) {
    return Fail(s.error().Wrap("complete SaaS upload for " + *jobID));
  }

  // The returned job's state is "uploaded", and its fields are copied from the manifest and the
  // package checksum.
  model::Job job;
  job.job_id = *jobID;
  job.batch_id = manifest.batch_id;
  job.item_id = manifest.item_id;
  job.manifest_id = manifest.manifest_id;
  job.project_id = manifest.project_id;
  job.workload = manifest.workload;
  job.package_sha256 = sha256;
  job.package_bytes = bytes;
  job.state = "uploaded";
  return job;
}

}  // namespace saas

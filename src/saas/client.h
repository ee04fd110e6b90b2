// The SaaS submission client: hands a verified zip package and its sealed
// manifest to the hosted SaaS job API (create job, create upload package,
// part uploads to the granted storage URLs, complete) and records the
// outcome in an idempotency ledger on local disk, so that the same manifest
// with the same package bytes is answered from the ledger without the
// network, and the same manifest with other bytes is refused.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "model/records.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace saas {

// The ledger's file name in StateDir, and the temporary sibling it is
// written to before it replaces the ledger.
inline constexpr char kLedgerFile[] = "saas-jobs.json";
inline constexpr char kLedgerTempFile[] = "saas-jobs.json.tmp";

// The header that carries the customer API key on every API request.
inline constexpr char kAPIKeyHeader[] = "X-M4RQ7Z-API-Key";

// The most of an API answer that is read, and of a storage answer.
inline constexpr size_t kMaxAPIAnswerBytes = 4 << 20;
inline constexpr size_t kMaxStorageAnswerBytes = 1 << 20;

// Manifest ID to the job created for it.
using Ledger = std::map<std::string, model::Job>;

// Built once by a command and shared by every request task; the fields are
// read-only once built. Submissions through one client run strictly one
// after another (mu is held for each whole submission, network transfers
// included), which is what lets the ledger be read and replaced without a
// further lock. Two clients on one StateDir are not coordinated.
class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string BaseURL;   // API base without trailing "/"; paths appended as they are
  std::string APIKey;    // sent in kAPIKeyHeader on API requests, never to storage
  std::string TenantID;  // the tenant jobs are created in
  std::string RelayID;   // reported as the submitting host
  std::string StateDir;  // folder of the ledger
  // For API requests and part uploads. Redirects are never followed,
  // whatever its policy: a redirect would carry the API key, or the
  // package, to wherever the answer points.
  platform::http::HttpClient HTTP;

  // Verifies the package at packagePath against manifest, then answers from
  // the ledger or submits it (job, upload package, parts in grant order,
  // complete) and records the new job in the ledger. Returns the job, with
  // idempotent_reused set when it came from the ledger, or an error whose
  // message may be shown to the submitting Agent. The caller keeps the
  // package file. Thread-safe; one submission at a time.
  platform::Result<model::Job> Submit(const platform::ContextPtr& ctx, const std::string& agentID,
                                      const std::string& packagePath,
                                      const model::SequenceManifest& manifest);

  // One API request: method on BaseURL + path with request (when given) as
  // its compact JSON body. A 2xx answer's body, when not empty, is parsed
  // into destination (when given; an empty body leaves it untouched). Any
  // other status fails with "METHOD PATH returned STATUS: BODY", the body
  // trimmed of surrounding white space. Transport and read errors come back
  // unchanged.
  platform::Status doJSON(const platform::ContextPtr& ctx, std::string_view method,
                          std::string_view path, const platform::json::Value* request,
                          platform::json::Value* destination) const;

  // The ledger in StateDir; empty when the file does not exist.
  platform::Result<Ledger> loadLedger() const;
  // Replaces the ledger file with jobs in one step.
  platform::Status saveLedger(const Ledger& jobs) const;

 private:
  // The network half of Submit, once the ledger has no entry for manifest:
  // the job as it goes into the ledger.
  platform::Result<model::Job> submitNew(const platform::ContextPtr& ctx,
                                         const std::string& agentID,
                                         const std::string& packagePath,
                                         const model::SequenceManifest& manifest,
                                         const std::string& sha256, int64_t bytes) const;

  std::mutex mu;
};

}  // namespace saas

// The records that travel between the batch submitter, the Relay, the proof
// control plane, the SaaS client and the checkers, and their identities.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace model {

// Arbitrary JSON argument values by name; nlohmann::json keeps object keys
// sorted at every depth, which the sealing form needs. The decoders store
// every number as a double.
using Arguments = std::map<std::string, nlohmann::json>;

// The written form of arguments: keys sorted at every depth, every number a
// double (so 1.0, 1e0 and 1 all write as 1).
platform::json::Value ArgumentsToJSON(const Arguments& args);

struct SequenceItem {
  std::optional<std::string> workload;  // present (even empty) overrides the batch's
  std::optional<std::string> model;
  Arguments arguments;
  std::string item_id;
  std::string root_id;
  std::string pattern;
  int64_t start = 0;
  int64_t end = 0;
};

struct BatchDraft {
  std::string batch_id;
  std::string project_id;
  std::string workload;
  std::string model;
  Arguments arguments;
  std::vector<SequenceItem> items;

  // The first failing validation rule, in order.
  platform::Status Validate() const;
};

struct ManifestFile {
  std::string path;
  int64_t frame = 0;
  int64_t size = 0;
  std::string sha256;
};

struct SequenceManifest {
  std::string manifest_id;
  std::string batch_id;
  std::string item_id;
  std::string project_id;
  std::string workload;
  std::string model;
  Arguments arguments;
  std::string root_id;
  std::string pattern;
  int64_t start = 0;
  int64_t end = 0;
  std::optional<std::vector<ManifestFile>> files;  // nullopt seals as null

  // Sets manifest_id from the sealing form of the other fields.
  platform::Status Seal();
  // Nothing when manifest_id is what Seal would compute, else
  // "manifest identity mismatch".
  platform::Status VerifySeal() const;
};

struct Job {
  std::string job_id;
  std::string batch_id;
  std::string item_id;
  std::string manifest_id;
  std::string project_id;
  std::string workload;
  std::string package_sha256;
  int64_t package_bytes = 0;
  std::string state;
  bool idempotent_reused = false;
};

struct ItemResult {
  std::string item_id;
  std::string state;  // "job_created" or "failed"
  std::optional<Job> job;
  std::string error;
};

struct BatchResult {
  std::string batch_id;
  std::vector<ItemResult> items;
};

// "job-" + the first 12 bytes of SHA-256(batch_id NUL item_id) in hex.
std::string StableJobID(const std::string& batch_id, const std::string& item_id);

// JSON forms: ToJSON writes the declared member order and omissions; the
// decoders follow the reading rules (unknown members ignored, names matched
// without regard to case, null taken as absent).
platform::json::Value ToJSON(const SequenceManifest& m);
platform::json::Value ToJSON(const ManifestFile& f);
platform::json::Value ToJSON(const Job& j);
platform::json::Value ToJSON(const ItemResult& r);
platform::json::Value ToJSON(const BatchResult& r);
platform::json::Value ToJSON(const SequenceItem& item);
platform::json::Value ToJSON(const BatchDraft& d);
platform::Result<BatchDraft> DecodeBatchDraft(const platform::json::Value& v);
platform::Result<SequenceManifest> DecodeManifest(const platform::json::Value& v);
platform::Result<Job> DecodeJob(const platform::json::Value& v);
platform::Result<BatchResult> DecodeBatchResult(const platform::json::Value& v);

// The sealing form: compact manifest JSON with manifest_id "". The manifest
// sent to others is Marshal(ToJSON(m)), the same form with its filled ID.
std::string SealingForm(const SequenceManifest& m);

}  // namespace model

/*
 * Converts jobs, item results and batch results to JSON and back, and derives a job's ID from its
 * batch and item. The ToJSON functions write every field but leave out idempotent_reused when
 * false, and an item's job and error when empty. The decoders read the same names through an
 * ObjectReader: readFields fills the string fields, and Int64 and Bool fill the rest.
 * DecodeBatchResult decodes each items element with decodeItemResult, which calls decodeJob for a
 * present job member. The first failure at any depth stops decoding and is returned.
 */
#include <string>

#include "model/decode.h"
#include "model/records.h"
#include "platform/base/crypto.h"
#include "platform/base/strings.h"

namespace model {

using platform::json::Value;

std::string StableJobID(const std::string& batch_id, const std::string& item_id) {
  platform::Sha256 h;
  h.Update(batch_id);
  // The NUL separator keeps pairs such as ("ab", "c") and ("a", "bc") from feeding the hash the
  // same bytes.
  h.Update(std::string_view("\0", 1));
  h.Update(item_id);
  auto digest = h.Digest();
  // Only the first 12 of the 32 digest bytes are kept, so the ID is "job-" followed by 24 hex
  // digits.
  return "job-" + platform::HexEncode(std::string_view(
                      reinterpret_cast<const char*>(digest.data()), 12));
}

Value ToJSON(const Job& j) {
  Value v = Value::object();
  v["job_id"] = j.job_id;
  v["batch_id"] = j.batch_id;
  v["item_id"] = j.item_id;
  v["manifest_id"] = j.manifest_id;
  v["project_id"] = j.project_id;
  v["workload"] = j.workload;
  v["package_sha256"] = j.package_sha256;
  v["package_bytes"] = j.package_bytes;
  v["state"] = j.state;
  if (j.idempotent_reused) v["idempotent_reused"] = true;
  return v;
}

Value ToJSON(const ItemResult& r) {
  Value v = Value::object();
  v["item_id"] = r.item_id;
  v["state"] = r.state;
  if (r.job) v["job"] = ToJSON(*r.job);
  if (!r.error.empty()) v["error"] = r.error;
  return v;
}

Value ToJSON(const BatchResult& r) {
  Value v = Value::object();
  v["batch_id"] = r.batch_id;
  Value items = Value::array();
  for (const auto& item : r.items) items.push_back(ToJSON(item));
  v["items"] = std::move(items);
  return v;
}

namespace {

// Both callers pass false for null_ok; DecodeJob passes record "Job" and decodeItemResult passes
// "BatchResult.items.job".
platform::Result<Job> decodeJob(const Value& v, std::string_view record, bool null_ok) {
  auto reader = platform::json::ObjectReader::Make(v, record, null_ok);
  if (!reader) return platform::Fail(reader.error());
  Job j;
  if (auto read = readFields(*reader, {{"job_id", &j.job_id},
                                       {"batch_id", &j.batch_id},
                                       {"item_id", &j.item_id},
                                       {"manifest_id", &j.manifest_id},
                                       {"project_id", &j.project_id},
                                       {"workload", &j.workload},
                                       {"package_sha256", &j.package_sha256},
                                       {"state", &j.state}});
      !read) {
    return platform::Fail(read.error());
  }
  // Int64 and Bool give a result holding an optional: an error fails the decode, and an empty
  // optional leaves the field's default of 0 or false.
  auto bytes = reader->Int64("package_bytes");
  if (!bytes) return platform::Fail(bytes.error());
  if (*bytes) j.package_bytes = **bytes;
  auto reused = reader->Bool("idempotent_reused");
  if (!reused) return platform::Fail(reused.error());
  if (*reused) j.idempotent_reused = **reused;
  return j;
}

platform::Result<ItemResult> decodeItemResult(const Value& v) {
  constexpr std::string_view kRecord = "BatchResult.items";
  // Items are read with null_ok true, unlike the top-level record and the nested job.
  auto reader = platform::json::ObjectReader::Make(v, kRecord, /*null_ok=*/true);
  if (!reader) return platform::Fail(reader.error());
  ItemResult r;
  if (auto read =
          readFields(*reader, {{"item_id", &r.item_id}, {"state", &r.state}, {"error", &r.error}});
      !read) {
    return platform::Fail(read.error());
  }
  // Without a job member, r.job stays nullopt, which ToJSON writes back by leaving the member out.
  if (auto raw = reader->Raw("job")) {
    auto job = decodeJob(*raw, "BatchResult.items.job", false);
    if (!job) return platform::Fail(job.error());
    r.job = std::move(*job);
  }
  return r;
}

}  // namespace

platform::Result<Job> DecodeJob(const Value& v) { return decodeJob(v, "Job", false); }

platform::Result<BatchResult> DecodeBatchResult(const Value& v) {
  // null_ok is not passed here, so ObjectReader::Make's default applies.
  auto reader = platform::json::ObjectReader::Make(v, "BatchResult");
  if (!reader) return platform::Fail(reader.error());
  BatchResult r;
  auto id = reader->String("batch_id");
  if (!id) return platform::Fail(id.error());
  if (*id) r.batch_id = **id;
  // "[]model.ItemResult" is the wanted type named in a type error; an absent or null items member
  // leaves r.items empty.
  auto items =
      decodeList(*reader, "BatchResult", "items", "[]model.ItemResult", decodeItemResult);
  if (!items) return platform::Fail(items.error());
  if (*items) r.items = std::move(**items);
  return r;
}

}  // namespace model

/*
 * Loads a batch result from a JSON file and checks it against an expected item count and reuse
 * flag. readBatchResult passes any read, parse or decode error back as it is, and
 * verifyBatchResult returns only the first mismatch it finds.
 */
#include "cli/batch_results.h"

#include <string>

#include "platform/base/strings.h"
#include "platform/json/json.h"
#include "platform/os/file.h"

namespace cli {

using platform::Fail;
using platform::Result;
using platform::Status;

Result<model::BatchResult> readBatchResult(const std::string& path) {
  auto text = platform::os::ReadFile(path);
  if (!text) return Fail(text.error());
  auto value = platform::json::Parse(*text);
  if (!value) return Fail(value.error());
  return model::DecodeBatchResult(*value);
}

Status verifyBatchResult(const model::BatchResult& result, int64_t n, bool wantReused) {
  // The count is checked before any item, and the size is cast to int64_t to compare with n, so a
  // negative n can never match.
  if (static_cast<int64_t>(result.items.size()) != n) {
    return Fail("expected " + std::to_string(n) + " items, got " +
                std::to_string(result.items.size()));
  }
  auto word = [](bool b) { return std::string(b ? "true" : "false"); };
  for (const auto& item : result.items) {
    // Because both conditions are tested here, item.job is only dereferenced below once it is
    // known to be present.
    if (item.state != "job_created" || !item.job) {
      return Fail("item " + platform::Quote(item.item_id) + " was not created");
    }
    if (item.job->idempotent_reused != wantReused) {
      return Fail("item " + platform::Quote(item.item_id) + " idempotency reused=" +
                  word(item.job->idempotent_reused) + ", want " + word(wantReused));
    }
  }
  return {};
}

}  // namespace cli

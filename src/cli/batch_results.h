// The checks both result verifiers run on the batch results of an
// installation proof: the initial run must have created a fresh job per
// item, the retry run must have been answered with the jobs already held.
#pragma once

#include <cstdint>
#include <string>

#include "model/records.h"
#include "platform/base/error.h"

namespace cli {

// The batch result in the file at path; read and decoding failures come
// back unchanged.
platform::Result<model::BatchResult> readBatchResult(const std::string& path);

// Nothing when result holds exactly n items, each created with a job whose
// idempotent_reused equals wantReused; else "expected N items, got M", "item
// %q was not created" or "item %q idempotency reused=X, want Y".
platform::Status verifyBatchResult(const model::BatchResult& result, int64_t n, bool wantReused);

}  // namespace cli

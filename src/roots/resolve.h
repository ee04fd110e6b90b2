// Turns one sequence item of a batch draft into a sealed manifest whose
// files are read strictly beneath the item's granted root.
#pragma once

#include <cstdint>
#include <functional>

#include "model/records.h"
#include "platform/base/error.h"
#include "roots/grants.h"

namespace roots {

// Resolves item against grants (root ID -> absolute folder): expands every
// frame, opens it beneath the root, records its size and SHA-256, and seals.
// The first failure ends it; no partial manifest is returned. Reads files
// only; safe to call from several tasks at once.
platform::Result<model::SequenceManifest> Resolve(const Grants& grants,
                                                  const model::BatchDraft& draft,
                                                  const model::SequenceItem& item);

// Called with the bytes of the item hashed so far, after every read.
using HashProgress = std::function<void(int64_t hashed)>;

// Resolve, reporting hashing progress to progress (which may be empty).
platform::Result<model::SequenceManifest> Resolve(const Grants& grants,
                                                  const model::BatchDraft& draft,
                                                  const model::SequenceItem& item,
                                                  const HashProgress& progress);

}  // namespace roots

// Turns one sequence item of a batch draft into a sealed manifest whose
// files are read strictly beneath the item's granted root.
#pragma once

#include "model/records.h"
#include "platform/error.h"
#include "roots/grants.h"

namespace roots {

// Resolves item against grants (root ID -> absolute folder): expands every
// frame, opens it beneath the root, records its size and SHA-256, and seals.
// The first failure ends it; no partial manifest is returned. Reads files
// only; safe to call from several tasks at once.
platform::Result<model::SequenceManifest> Resolve(const Grants& grants,
                                                  const model::BatchDraft& draft,
                                                  const model::SequenceItem& item);

}  // namespace roots

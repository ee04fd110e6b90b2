// Turns one sequence item of a batch draft into a sealed manifest whose
// files are read strictly beneath the item's granted root.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "model/records.h"
#include "platform/base/error.h"
#include "platform/os/dir_handle.h"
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

// A handle on the folder granted to root_id: "root %q is not granted to
// this agent", or "open root %q: %w" with the platform's error.
platform::Result<platform::os::DirHandle> OpenRoot(const Grants& grants,
                                                   const std::string& root_id);

// Resolve through root, a handle on the folder granted to the item's root
// ID (from OpenRoot), which the caller keeps to archive the same files.
platform::Result<model::SequenceManifest> Resolve(const platform::os::DirHandle& root,
                                                  const model::BatchDraft& draft,
                                                  const model::SequenceItem& item,
                                                  const HashProgress& progress);

}  // namespace roots

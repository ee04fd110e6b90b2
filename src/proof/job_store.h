// The proof control plane's job store: jobs.json (the job state) and the
// archives under objects/, read afresh for every call. The functions take no
// lock; the caller serialises every call on one data directory.
#pragma once

#include <map>
#include <string>

#include "model/records.h"
#include "platform/base/error.h"

namespace proof {

// The temporary file of an upload in progress, in objects/.
inline constexpr char kUploadPattern[] = "upload-*.zip";

// The content of jobs.json: job ID to job, in ascending byte order.
struct state {
  std::map<std::string, model::Job> Jobs;
};

// The state of dataDir; a missing jobs.json, a null "jobs" or none at all is
// an empty state. Other read and decoding failures are returned.
platform::Result<state> loadState(const std::string& dataDir);

// Creates dataDir (0700) and replaces jobs.json with s, indented by two
// spaces without a final line feed, mode 0600, through jobs.json.tmp and a
// rename.
platform::Status saveState(const std::string& dataDir, const state& s);

// The path of a job's stored archive.
std::string objectPath(const std::string& dataDir, const std::string& jobID);

struct putResult {
  model::Job job;
  bool reused = false;  // an equal job was already held
};

// Stores job with the archive at uploadPath. A held job with the same ID and
// the same manifest_id and package_sha256 is the result (nothing changes);
// with other content it fails with "idempotency conflict for batch %q item
// %q". Otherwise the archive is renamed into objects/ and the state saved;
// when saving fails the placed archive is removed again.
platform::Result<putResult> putJob(const std::string& dataDir, const model::Job& job,
                                   const std::string& uploadPath);

// Removes what a crashed run may have left under dataDir: jobs.json.tmp, the
// upload temporaries in objects/, and the archives in objects/ named like a
// job's that jobs.json does not name (placed by a store that never saved the
// state, so never announced to anyone). With jobs.json unreadable every
// archive is kept. Links and other entries are never followed or removed.
// Only for start-up, with no upload in flight: a temporary of a running
// upload looks the same. A folder that is missing or may not be listed holds
// nothing to remove; other failures are returned.
platform::Status removeLeftovers(const std::string& dataDir);

}  // namespace proof

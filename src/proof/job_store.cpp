/*
 * Keeps the job state as one JSON file, jobs.json, under the data directory, and each job's
 * archive as objects/<job ID>.zip. loadState reads and decodes the file on every call, and
 * saveState encodes the state and writes it atomically. putJob loads the state and answers a held
 * ID from it. For a new ID it moves the upload into objects/ before saving, so an archive can
 * exist unnamed but a named archive is already in place. removeLeftovers deletes what an
 * interrupted save or store leaves behind.
 */
#include "proof/job_store.h"

#include <functional>
#include <optional>
#include <string_view>

#include "platform/os/file.h"
#include "platform/os/path.h"
#include "platform/json/json.h"
#include "platform/base/strings.h"

namespace proof {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::json::Value;

namespace {

// A fixed name, so removeLeftovers can find the temporary of a save that never finished.
constexpr char kStateTempName[] = "jobs.json.tmp";

std::string statePath(const std::string& dataDir) {
  return platform::os::JoinPath(dataDir, "jobs.json");
}

// The job ID of a stored archive's file name ("job-", 24 lower-case
// hexadecimal digits, ".zip"); nothing for any other name.
std::optional<std::string_view> archiveJobID(std::string_view name) {
  constexpr std::string_view prefix = "job-", suffix = ".zip";
  constexpr size_t digits = 24;
  // Exactly 32 characters (4 + 24 + 4). The returned view keeps "job-", because objectPath appends
  // only ".zip" to the full job ID.
  if (name.size() != prefix.size() + digits + suffix.size()) return std::nullopt;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  if (!platform::IsLowerHex(name.substr(prefix.size(), digits))) return std::nullopt;
  return name.substr(0, prefix.size() + digits);
}

// Removes the files in dir that match; a folder that is missing or may not
// be listed is left as it is, since the server may still work without
// listing it.
Status removeFiles(const std::string& dir, const std::function<bool(std::string_view)>& match) {
  auto removed = platform::os::RemoveFilesIf(dir, match);
  // Only a missing or unlistable folder counts as success; every other failure is returned
  // wrapped.
  if (removed || removed.error().Is(platform::ErrorKind::kNotFound) ||
      removed.error().Is(platform::ErrorKind::kPermission)) {
    return {};
  }
  return Fail(removed.error().Wrap("remove leftovers"));
}

Result<state> decodeState(const Value& v) {
  auto reader = platform::json::ObjectReader::Make(v, "proof.state", /*null_ok=*/true);
  if (!reader) return Fail(reader.error());
  state s;
  auto jobs = reader->Raw("jobs");
  // A document without "jobs" decodes to an empty state rather than an error.
  if (!jobs) return s;
  if (!jobs->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(platform::json::TypeName(*jobs)) +
                    " into field proof.state.jobs of type map[string]model.Job",
                platform::ErrorKind::kInvalid);
  }
  for (auto it = jobs->begin(); it != jobs->end(); ++it) {
    model::Job job;
    // A null entry becomes a default Job, so its key still counts as held and blocks a new job
    // with that ID.
    if (!it.value().is_null()) {
      auto decoded = model::DecodeJob(it.value());
      if (!decoded) return Fail(decoded.error());
      job = std::move(*decoded);
    }
    s.Jobs[it.key()] = std::move(job);
  }
  return s;
}

Value encodeState(const state& s) {
  Value jobs = Value::object();
  // std::map iterates in ascending key order, so equal states always serialise to the same text.
  for (const auto& [id, job] : s.Jobs) jobs[id] = model::ToJSON(job);
  Value v = Value::object();
  v["jobs"] = std::move(jobs);
  return v;
}

}  // namespace

std::string objectPath(const std::string& dataDir, const std::string& jobID) {
  return platform::os::JoinPath(platform::os::JoinPath(dataDir, "objects"), jobID + ".zip");
}

Result<state> loadState(const std::string& dataDir) {
  auto text = platform::os::ReadFile(statePath(dataDir));
  if (!text) {
    if (text.error().Is(platform::ErrorKind::kNotFound)) return state{};
    return Fail(text.error());
  }
  auto v = platform::json::Parse(*text);
  if (!v) return Fail(v.error());
  return decodeState(*v);
}

Status saveState(const std::string& dataDir, const state& s) {
  if (auto made = platform::os::MkdirAll(dataDir, 0700); !made) return made;
  return platform::os::WriteFileAtomic(statePath(dataDir),
                                       platform::json::MarshalIndent(encodeState(s)),
                                       {.mode = 0600, .temp_name = kStateTempName});
}

Result<putResult> putJob(const std::string& dataDir, const model::Job& job,
                         const std::string& uploadPath) {
  auto s = loadState(dataDir);
  if (!s) return Fail(s.error());

  // A repeat with the same manifest_id and package_sha256 returns the held job unchanged. The
  // caller keeps the new upload and removes it itself.
  if (auto held = s->Jobs.find(job.job_id); held != s->Jobs.end()) {
    if (held->second.manifest_id == job.manifest_id &&
        held->second.package_sha256 == job.package_sha256) {
      return putResult{held->second, true};
    }
    return Fail("idempotency conflict for batch " + platform::Quote(job.batch_id) + " item " +
                platform::Quote(job.item_id));
  }

  std::string object = objectPath(dataDir, job.job_id);
  // The archive is placed before the state names it. A crash between the two leaves an unnamed
  // archive for removeLeftovers, never a named job without its archive.
  if (auto moved = platform::os::Rename(uploadPath, object); !moved) return Fail(moved.error());
  (void)platform::os::SyncPath(platform::os::DirName(object));
  model::Job stored = job;
  // The stored copy never records reuse; only the caller's answer sets it.
  stored.idempotent_reused = false;
  s->Jobs[job.job_id] = stored;
  if (auto saved = saveState(dataDir, *s); !saved) {
    (void)platform::os::Remove(object);
    return Fail(saved.error());
  }
  return putResult{stored, false};
}

Status removeLeftovers(const std::string& dataDir) {
  if (auto st = removeFiles(dataDir, [](std::string_view name) { return name == kStateTempName; });
      !st) {
    return st;
  }
  // An archive is only ever announced once jobs.json names it; without a
  // readable state none can be told from a stored one, so all stay.
  auto s = loadState(dataDir);
  return removeFiles(platform::os::JoinPath(dataDir, "objects"), [&](std::string_view name) {
    if (platform::os::IsTempName(name, kUploadPattern)) return true;
    auto jobID = archiveJobID(name);
    // An archive is removed only when the state loaded and has no entry for its ID.
    return s && jobID && !s->Jobs.contains(std::string(*jobID));
  });
}

}  // namespace proof

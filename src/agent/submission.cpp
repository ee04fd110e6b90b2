/*
 * Carries out submission tasks, each naming a root, a frame pattern and an inclusive frame range
 * to pack into a zip and upload. pollSubmissions fetches the tasks and runs submitSequence for
 * each. submitSequence makes a temporary archive in the state directory, fills it through
 * archiveSequence, and hands it to uploadArchive for the prepare, part-upload and complete calls.
 * Failures travel as short reason words and are posted to the task's failed endpoint.
 */
#include "agent/submission.h"

#include <cstdint>
#include <vector>

#include "agent/frames.h"
#include "agent/session.h"
#include "platform/base/crypto.h"
#include "platform/base/lane.h"
#include "platform/os/file.h"
#include "platform/os/path.h"
#include "platform/zip/writer.h"
#include "roots/granted.h"
#include "transfer/parts.h"

namespace agent {

namespace {

using platform::Fail;
using platform::json::Value;

// One MiB: the size of the frame copy buffer and of each pooled hashing block.
constexpr size_t kReadBuffer = 1 << 20;
// Blocks of kReadBuffer bytes the archive may have queued for its hashing.
constexpr size_t kArchiveBlocks = 4;
constexpr int64_t kMaxArchiveFrameBytes = 10737418240;  // 10 GiB of frames

// Errors made here carry a reason word as their whole message; submitSequence compares that
// message to choose the reported reason.
platform::Error outcome(const char* word) { return platform::Error(word); }

// Allows at most 10000 frames: start 1 and end 10000 differ by 9999 and pass, while an end below
// the start fails. Once end >= start, the unsigned difference is exact even for extreme values.
bool validRange(int64_t start, int64_t end) {
  return end >= start && static_cast<uint64_t>(end) - static_cast<uint64_t>(start) <= 9999;
}

// Appends one frame to the archive; the running total and digest grow.
platform::Status archiveFrame(const platform::ContextPtr& ctx,
                              const platform::Result<platform::os::DirHandle>& root,
                              platform::zip::ZipWriter& zip, const workTask& task, int64_t frame,
                              int64_t& total, platform::Sha256& digest, std::span<char> buf) {
  auto relative = roots::FormatFrame(task.pattern, frame);
  if (!relative) return Fail(relative.error());
  auto file = openFrame(root, *relative);
  if (!file) return Fail(file.error());
  auto before = file->Stat();
  if (!before || !before->is_regular) return Fail(outcome("unreadable"));
  // total counts file sizes as stated before reading, and the limit is checked before the member
  // is created, so an oversized frame adds nothing to the zip.
  total += before->size;
  if (total > kMaxArchiveFrameBytes) return Fail(outcome("archive_too_large"));
  auto member = zip.CreateMember(*relative);
  if (!member) return Fail(member.error());
  auto read = readFrame(ctx, *file, *member, buf);
  if (!read) return Fail(outcome("unreadable"));
  // The file status after reading must match the one taken before, which catches frames rewritten
  // during the copy.
  if (!frameUnchanged(*before, *read)) return Fail(outcome("source_changed"));
  // Each frame adds one line made of its name, number, byte count, mtime and hash, so the final
  // digest depends on both frame order and contents.
  digest.Update(digestLine(*relative, frame, read->bytes, read->after.mtime_ns, read->sha256));
  return {};
}

// A fresh "source-<random decimal>.zip" in dir, created exclusively 0600 and
// closed at once.
platform::Result<std::string> createTemporaryArchive(const std::string& dir) {
  // Retries only on name collisions, up to 101 tries. The file is closed at once because
  // archiveSequence reopens it by path.
  for (int attempt = 0;; ++attempt) {
    uint64_t n = 0;
    platform::RandomBytes(&n, sizeof n);
    std::string path = platform::os::JoinPath(dir, "source-" + std::to_string(n) + ".zip");
    auto file = platform::os::File::CreateExclusive(path, 0600);
    if (file) {
      if (auto closed = file->Close(); !closed) return Fail(closed.error());
      return path;
    }
    if (!file.error().Is(platform::ErrorKind::kAlreadyExists) || attempt >= 100) {
      return Fail(file.error());
    }
  }
}

struct prepareAnswer {
  bool uploaded = false;
  std::string uploadID;
  int64_t partSize = 0;
  std::vector<transfer::PartGrant> parts;
};

platform::Result<prepareAnswer> decodePrepare(const Value& v) {
  prepareAnswer a;
  // Missing or mistyped members keep their defaults; only an undecodable part grant fails. A
  // default answer has partSize 0 and no parts, which uploadArchive reports as upload_failed
  // unless uploaded is true.
  if (!v.is_object()) return a;
  if (auto up = v.find("uploaded"); up != v.end() && up->is_boolean()) a.uploaded = up->get<bool>();
  auto grant = v.find("transfer_grant");
  if (grant == v.end() || !grant->is_object()) return a;
  auto fields = grant->find("fields");
  if (fields == grant->end() || !fields->is_object()) return a;
  if (auto id = fields->find("upload_id"); id != fields->end() && id->is_string()) {
    a.uploadID = id->get<std::string>();
  }
  if (auto size = fields->find("part_size_bytes"); size != fields->end() && size->is_number_integer()) {
    a.partSize = size->get<int64_t>();
  }
  if (auto parts = fields->find("parts"); parts != fields->end() && parts->is_array()) {
    for (const auto& p : *parts) {
      auto grant = transfer::DecodePartGrant(p);
      if (!grant) return Fail(grant.error());
      a.parts.push_back(std::move(*grant));
    }
  }
  return a;
}

// Prepare, upload and complete an archive that is written and hashed.
std::string uploadArchive(const platform::ContextPtr& ctx, const std::string& basePath,
                          const RuntimeConfig& config, const RuntimeState& state,
                          const workTask& task, const std::string& archivePath,
                          const transfer::FileChecksum& sum) {
  Value answer;
  Value prepare = Value::object();
  prepare["session_id"] = state.SessionID;
  prepare["manifest_digest"] = task.manifest_digest;
  prepare["checksum_sha256"] = sum.sha256;
  prepare["total_bytes"] = sum.bytes;
  if (!runtimeRequest(ctx, "POST", basePath + "/prepare", prepare, config, &answer)) {
    return "upload_failed";
  }
  auto plan = decodePrepare(answer);
  if (!plan) return "upload_failed";
  // When the answer says uploaded, the part upload and the complete call are both skipped and the
  // task counts as done.
  if (plan->uploaded) return "";
  if (plan->partSize <= 0 || plan->parts.empty()) return "upload_failed";
  auto file = platform::os::File::OpenRead(archivePath);
  if (!file) return "archive_failed";

  transfer::PartUploader uploader;
  uploader.Client = config.Client;
  uploader.RelayClient = config.RelayUploadClient;
  uploader.RelayOrigin = config.BaseURL;
  uploader.Authorization = "Bearer " + config.Token;
  uploader.Concurrency = config.UploadConcurrency;
  if (Progress* progress = config.TaskProgress.get()) {
    uploader.Sent = [progress, total = sum.bytes](int64_t sent) {
      progress->Advance(Phase::kUploading, sent, total);
    };
  }
  auto receipts = uploader.Upload(ctx, &*file, sum.bytes, plan->partSize, plan->parts);
  if (!receipts) return "upload_failed";

  Value complete = Value::object();
  complete["session_id"] = state.SessionID;
  complete["upload_id"] = plan->uploadID;
  Value parts = Value::array();
  for (const auto& receipt : *receipts) parts.push_back(transfer::ToJSON(receipt));
  complete["parts"] = std::move(parts);
  if (!runtimeRequest(ctx, "POST", basePath + "/complete", complete, config)) {
    return "upload_failed";
  }
  return "";
}

}  // namespace

platform::Result<transfer::FileChecksum> archiveSequence(const platform::ContextPtr& ctx,
                                                         const roots::Grants& grants,
                                                         const std::string& archivePath,
                                                         const workTask& task,
                                                         Progress* progress) {
  auto granted = grants.find(task.root_id);
  if (granted == grants.end()) return Fail(outcome("root_unmapped"));
  if (!validRange(task.start, task.end)) return Fail(outcome("invalid_range"));
  auto out = platform::os::File::Create(archivePath, 0600);
  if (!out) return Fail(out.error());
  // A failed open is not checked here; the Result is passed to openFrame for each frame.
  auto root = platform::os::DirHandle::Open(granted->second);
  // The archive is hashed on another core as it is written, while this
  // thread hashes and packs the frames.
  platform::Sha256 archiveSHA;
  platform::Lane hashing([&](std::string_view d) { archiveSHA.Update(d); });
  platform::BlockPool blocks(kArchiveBlocks, kReadBuffer);
  platform::LaneTeeWriter written(*out, blocks, hashing);
  platform::zip::ZipWriter zip(written);
  std::vector<char> buf(kReadBuffer);
  platform::Sha256 digest;
  int64_t total = 0;
  platform::Status status;
  // The range is inclusive: start 5 and end 7 pack frames 5, 6 and 7, stopping at the first frame
  // that fails.
  for (int64_t frame = task.start;; ++frame) {
    status = archiveFrame(ctx, root, zip, task, frame, total, digest, buf);
    // Progress gets the byte count so far with 0 as the total, because the archive size is not
    // known in advance.
    if (status && progress) progress->Advance(Phase::kArchiving, total, 0);
    if (!status || frame == task.end) break;
  }
  // The digest is compared only when every frame succeeded; a mismatch means the frames differ
  // from what the task described.
  if (status && digest.HexDigest() != task.manifest_digest) status = Fail(outcome("source_changed"));
  // Closing runs even after a failure so the file and the lane are finished, but flushing is
  // skipped if the zip could not close. Drain must finish before archiveSHA is read, and the first
  // error in the order below is the one returned.
  auto zipped = zip.Close();
  auto flushed = zipped ? written.Flush() : platform::Status();
  auto closed = out->Close();
  hashing.Drain();
  if (!status) return Fail(status.error());
  if (!zipped) return Fail(zipped.error());
  if (!flushed) return Fail(flushed.error());
  if (!closed) return Fail(closed.error());
  return transfer::FileChecksum{archiveSHA.HexDigest(), written.bytes()};
}

std::string submitSequence(const platform::ContextPtr& ctx, const std::string& basePath,
                           const RuntimeConfig& config, const RuntimeState& state,
                           const workTask& task) {
  // Any error while creating the temporary archive is reported as archive_failed.
  auto archive = createTemporaryArchive(config.StateDir);
  if (!archive) return "archive_failed";
  platform::os::RemoveOnExit cleanup(*archive);
  const roots::Grants none;
  // Without RootGrants an empty set is used, so every task fails as root_unmapped and is then
  // reported as archive_failed.
  auto archived = archiveSequence(ctx, config.RootGrants ? *config.RootGrants : none, *archive,
                                  task, config.TaskProgress.get());
  if (!archived) {
    // Only source_changed survives as its own reason; root_unmapped, invalid_range, unreadable,
    // archive_too_large and I/O errors all become archive_failed.
    return archived.error().message() == "source_changed" ? "source_changed" : "archive_failed";
  }
  return uploadArchive(ctx, basePath, config, state, task, *archive, *archived);
}

platform::Status pollSubmissions(const platform::ContextPtr& ctx, const RuntimeConfig& config,
                                 const RuntimeState& state) {
  const std::string node = "/edge/agents/" + state.NodeID;
  auto tasks = pollTasks(ctx, config, state, "submissions");
  if (!tasks) return Fail(tasks.error());
  for (const auto& task : *tasks) {
    // A cancelled context stops the loop before the next task starts.
    if (auto err = ctx->Err()) return Fail(*err);
    const std::string basePath = node + "/submissions/" + task.draft_id + "/" + task.item_id;
    Progress* progress = config.TaskProgress.get();
    if (progress) progress->Start("submit " + task.draft_id + "/" + task.item_id);
    std::string reason = submitSequence(ctx, basePath, config, state, task);
    if (progress) {
      model::ItemResult shown;
      shown.state = reason.empty() ? "completed" : reason;
      progress->Finish(shown);
    }
    // Success needs no report, and no failure is reported once ctx is done.
    if (reason.empty() || ctx->Done()) continue;
    Value failed = Value::object();
    failed["session_id"] = state.SessionID;
    failed["reason"] = reason;
    // A failed report ends this poll with its error, and the later tasks in this batch are left
    // unprocessed.
    if (auto s = runtimeRequest(ctx, "POST", basePath + "/failed", failed, config); !s) return s;
  }
  return {};
}

}  // namespace agent

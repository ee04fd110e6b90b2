/*
 * Builds a sequence manifest for one item. The header comes from the draft with the item's
 * overrides. Then every frame from start to end is expanded from the pattern, opened beneath a
 * directory handle on the granted root, checked to be a regular file and hashed with SHA-256 in
 * fixed-size reads. The grant-based overloads get that handle from OpenRoot and pass it to the
 * handle-based Resolve, which does the work. Frames are hashed in parallel with one buffer per
 * worker slot, but results are taken in frame order. The first failure by frame ends the call, and
 * the complete file list is sealed.
 */
#include "roots/resolve.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/base/parallel.h"
#include "platform/os/file.h"
#include "platform/base/strings.h"
#include "roots/granted.h"

namespace roots {
namespace {

// Size of each worker's read buffer, 1 MiB, allocated on first use in its slot; a frame is hashed
// in reads of at most this many bytes.
constexpr size_t kHashChunk = 1 << 20;

// Error prefix naming both the frame number and its expanded path; frame 7 with relative path
// "a/0007.png" gives "frame 7 (a/0007.png)".
std::string framePrefix(int64_t frame, const std::string& relative) {
  return "frame " + std::to_string(frame) + " (" + relative + ")";
}

// The item's overrides laid over the draft's defaults; the draft's argument
// map is copied, never shared.
void fillHeader(model::SequenceManifest& m, const model::BatchDraft& draft,
                const model::SequenceItem& item) {
  m.batch_id = draft.batch_id;
  m.item_id = item.item_id;
  m.project_id = draft.project_id;
  m.workload = draft.workload;
  m.model = draft.model;
  // A workload override clears the draft's model, so the manifest has a model only if the item
  // also names one; the model override on the next line must come after this clear.
  if (item.workload) {
    m.workload = *item.workload;
    m.model.clear();
  }
  if (item.model) m.model = *item.model;
  m.arguments = draft.arguments;
  // Item arguments are laid over the copied draft map key by key: a key in both takes the item's
  // value, and the other draft keys stay.
  for (const auto& [key, value] : item.arguments) m.arguments[key] = value;
  m.root_id = item.root_id;
  m.pattern = item.pattern;
  m.start = item.start;
  m.end = item.end;
}

// Opens, checks and hashes one frame through root.
platform::Result<model::ManifestFile> hashFrame(const platform::os::DirHandle& root,
                                                const std::string& pattern, int64_t frame,
                                                std::vector<char>& buf, platform::ProgressTotal& progress) {
  auto relative = FormatFrame(pattern, frame);
  if (!relative) return platform::Fail(relative.error());
  // Each frame's own expanded path is checked by validateRelative, not just the pattern, and this
  // happens before anything is opened.
  if (auto ok = validateRelative(*relative); !ok) {
    return platform::Wrap(ok.error(), "frame " + std::to_string(frame));
  }
  // The file is opened through the root handle, not by a joined absolute path, and Stat is taken
  // on the open file, so the recorded size and the hashed bytes come from the same file.
  auto file = openRegular(root, *relative);
  if (!file) return platform::Wrap(file.error(), framePrefix(frame, *relative));
  auto info = file->Stat();
  if (!info) return platform::Wrap(info.error(), framePrefix(frame, *relative));
  if (!info->is_regular) {
    return platform::Fail(framePrefix(frame, *relative) + " is not a regular file");
  }

  platform::Sha256 digest;
  // Reads until a zero-length read. Each chunk feeds the digest and adds its byte count to the
  // progress total shared by all workers.
  for (;;) {
    auto n = file->Read(buf);
    if (!n) return platform::Wrap(n.error(), "hash " + framePrefix(frame, *relative));
    if (*n == 0) break;
    digest.Update(std::string_view(buf.data(), *n));
    progress.Add(static_cast<int64_t>(*n));
  }
  // A close error fails the frame too, so such a file is never listed.
  if (auto closed = file->Close(); !closed) return platform::Fail(closed.error());

  model::ManifestFile entry;
  entry.path = std::move(*relative);
  // Backslashes become forward slashes, so manifest paths use one separator. The recorded size is
  // the Stat size taken before reading, not a count of the bytes hashed.
  std::replace(entry.path.begin(), entry.path.end(), '\\', '/');
  entry.frame = frame;
  entry.size = info->size;
  entry.sha256 = digest.HexDigest();
  return entry;
}

}  // namespace

platform::Result<model::SequenceManifest> Resolve(const Grants& grants,
                                                  const model::BatchDraft& draft,
                                                  const model::SequenceItem& item) {
  // Passes an empty, default-constructed HashProgress.
  return Resolve(grants, draft, item, HashProgress());
}

platform::Result<model::SequenceManifest> Resolve(const Grants& grants,
                                                  const model::BatchDraft& draft,
                                                  const model::SequenceItem& item,
                                                  const HashProgress& progress) {
  // One handle for the whole sequence, closed on every way out.
  auto root = OpenRoot(grants, item.root_id);
  if (!root) return platform::Fail(root.error());
  return Resolve(*root, draft, item, progress);
}

platform::Result<platform::os::DirHandle> OpenRoot(const Grants& grants,
                                                   const std::string& root_id) {
  auto granted = grants.find(root_id);
  if (granted == grants.end()) {
    return platform::Fail("root " + platform::Quote(root_id) + " is not granted to this agent");
  }
  auto root = platform::os::DirHandle::Open(granted->second);
  if (!root) return platform::Wrap(root.error(), "open root " + platform::Quote(root_id));
  return root;
}

platform::Result<model::SequenceManifest> Resolve(const platform::os::DirHandle& root,
                                                  const model::BatchDraft& draft,
                                                  const model::SequenceItem& item,
                                                  const HashProgress& progress) {
  model::SequenceManifest manifest;
  fillHeader(manifest, draft, item);
  // A pattern without '%' is a literal file name, so only start == end passes; any other range is
  // refused before a file is touched.
  if (item.pattern.find('%') == std::string::npos && item.start != item.end) {
    return platform::Fail("literal files require a single frame");
  }

  std::vector<model::ManifestFile> files;
  // When start is greater than end no frame is hashed, and the sealed manifest lists no files.
  if (item.start <= item.end) {
    // Frames are hashed on every core; the manifest lists them in frame
    // order and the first failure in that order is the one reported.
    uint64_t span = static_cast<uint64_t>(item.end) - static_cast<uint64_t>(item.start);
    // The count is end - start + 1, taken in unsigned 64-bit so a range that crosses from negative
    // to positive frames cannot overflow. For example, start 1 and end 100 give span 99 and count
    // 100. A span reaching SIZE_MAX is clamped.
    size_t count = span >= SIZE_MAX ? SIZE_MAX : static_cast<size_t>(span) + 1;
    size_t threads = platform::DefaultParallelism();
    // One buffer per slot; the slot index handed to each task picks its buffer.
    std::vector<std::vector<char>> bufs(threads);
    platform::ProgressTotal total(progress);
    std::optional<platform::Error> failed;
    using Entry = platform::Result<model::ManifestFile>;
    platform::ForEachOrdered<Entry>(
        count, threads,
        [&](size_t i, size_t slot) {
          if (bufs[slot].empty()) bufs[slot].resize(kHashChunk);
          // Frame i is start + i, added in unsigned arithmetic to match the span above, then cast
          // back.
          int64_t frame = static_cast<int64_t>(static_cast<uint64_t>(item.start) + i);
          return hashFrame(root, item.pattern, frame, bufs[slot], total);
        },
        [&](size_t, Entry& entry) {
          // Entries arrive here in index order. Returning false at the first failed entry stops
          // collection and keeps that error, so later frames are not appended.
          if (!entry) {
            failed = entry.error();
            return false;
          }
          files.push_back(std::move(*entry));
          return true;
        });
    if (failed) return platform::Fail(*failed);
  }
  manifest.files = std::move(files);
  // Sealing runs on the complete, ordered list; if it fails, the error is returned instead of the
  // manifest.
  if (auto sealed = manifest.Seal(); !sealed) return platform::Fail(sealed.error());
  return manifest;
}

}  // namespace roots

/*
 * Converts sequence manifests and their file entries to JSON and back, and gives a manifest an ID
 * derived from its content. Seal hashes the sealing form, which is the manifest's JSON with
 * manifest_id cleared, and stores "manifest-" plus 32 hex digits. VerifySeal reseals a copy and
 * compares the result with the stored ID. Because the ID comes from ToJSON's output, ToJSON's
 * member order, its omissions and the null form of files all decide the ID. DecodeManifest must
 * therefore read back the same values, keeping absent files as nullopt, for a decoded manifest to
 * verify.
 */
#include <string>

#include "model/decode.h"
#include "model/records.h"
#include "platform/base/crypto.h"
#include "platform/base/strings.h"

namespace model {

using platform::json::Value;

Value ToJSON(const ManifestFile& f) {
  Value v = Value::object();
  v["path"] = f.path;
  v["frame"] = f.frame;
  v["size"] = f.size;
  v["sha256"] = f.sha256;
  return v;
}

Value ToJSON(const SequenceManifest& m) {
  Value v = Value::object();
  v["manifest_id"] = m.manifest_id;
  v["batch_id"] = m.batch_id;
  v["item_id"] = m.item_id;
  v["project_id"] = m.project_id;
  v["workload"] = m.workload;
  // An empty model or argument set is left out, so empty and absent seal to the same ID.
  if (!m.model.empty()) v["model"] = m.model;
  if (!m.arguments.empty()) v["arguments"] = ArgumentsToJSON(m.arguments);
  v["root_id"] = m.root_id;
  v["pattern"] = m.pattern;
  v["start"] = m.start;
  v["end"] = m.end;
  if (m.files) {
    Value files = Value::array();
    for (const auto& f : *m.files) files.push_back(ToJSON(f));
    v["files"] = std::move(files);
  } else {
    // A nullopt list is written as null, not [], so a manifest with no list and one with an empty
    // list seal to different IDs.
    v["files"] = nullptr;
  }
  return v;
}

std::string SealingForm(const SequenceManifest& m) {
  // The caller's manifest stays untouched; only the copy loses its ID.
  SequenceManifest copy = m;
  copy.manifest_id.clear();
  return platform::json::Marshal(ToJSON(copy));
}

platform::Status SequenceManifest::Seal() {
  // Sealing an already sealed manifest must give the same ID, so the form
  // never includes the current one.
  std::string form;
  // ToJSON or Marshal may throw; the exception becomes a "json: " error and manifest_id keeps its
  // old value.
  try {
    form = SealingForm(*this);
  } catch (const std::exception& e) {
    return platform::Fail(std::string("json: ") + e.what());
  }
  platform::Sha256 h;
  h.Update(form);
  auto digest = h.Digest();
  // 16 of the 32 digest bytes give the 32 hex digits after "manifest-".
  manifest_id = "manifest-" + platform::HexEncode(std::string_view(
                                  reinterpret_cast<const char*>(digest.data()), 16));
  return {};
}

platform::Status SequenceManifest::VerifySeal() const {
  SequenceManifest copy = *this;
  // VerifySeal is const, so it seals a copy; a failure to build the form is returned unchanged.
  if (auto s = copy.Seal(); !s) return s;
  // An unsealed manifest with an empty ID always fails here.
  if (manifest_id.empty() || manifest_id != copy.manifest_id) {
    return platform::Fail("manifest identity mismatch", platform::ErrorKind::kInvalid);
  }
  return {};
}

namespace {

constexpr std::string_view kRecord = "SequenceManifest";
constexpr std::string_view kFileRecord = "SequenceManifest.files";

platform::Result<ManifestFile> decodeFile(const Value& v) {
  auto reader = platform::json::ObjectReader::Make(v, kFileRecord, /*null_ok=*/true);
  if (!reader) return platform::Fail(reader.error());
  ManifestFile f;
  if (auto read = readFields(*reader, {{"path", &f.path}, {"sha256", &f.sha256}}); !read) {
    return platform::Fail(read.error());
  }
  // frame and size need a second call because they use the int64_t overload of readFields.
  if (auto read = readFields(*reader, {{"frame", &f.frame}, {"size", &f.size}}); !read) {
    return platform::Fail(read.error());
  }
  return f;
}

}  // namespace

platform::Result<SequenceManifest> DecodeManifest(const Value& v) {
  auto reader = platform::json::ObjectReader::Make(v, kRecord);
  if (!reader) return platform::Fail(reader.error());
  SequenceManifest m;
  if (auto read = readFields(*reader, {{"manifest_id", &m.manifest_id},
                                       {"batch_id", &m.batch_id},
                                       {"item_id", &m.item_id},
                                       {"project_id", &m.project_id},
                                       {"workload", &m.workload},
                                       {"model", &m.model},
                                       {"root_id", &m.root_id},
                                       {"pattern", &m.pattern}});
      !read) {
    return platform::Fail(read.error());
  }
  // Raw gives the member or nothing; decodeArguments turns nothing or null into no entries and
  // anything other than an object into a type error.
  auto args = decodeArguments(reader->Raw("arguments"), kRecord);
  if (!args) return platform::Fail(args.error());
  m.arguments = std::move(*args);
  if (auto read = readFields(*reader, {{"start", &m.start}, {"end", &m.end}}); !read) {
    return platform::Fail(read.error());
  }
  // An absent or null list stays absent, so it seals as null.
  auto files = decodeList(*reader, kRecord, "files", "[]model.ManifestFile", decodeFile);
  if (!files) return platform::Fail(files.error());
  // Keeps the optional as decoded, so a null list survives a round trip and the manifest reseals
  // to the same ID.
  m.files = std::move(*files);
  return m;
}

}  // namespace model

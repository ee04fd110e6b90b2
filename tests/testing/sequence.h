// A small frame sequence for tests of the sequence upload's receivers: frames
// on disk, their sealed manifest, the zip archive, and the multipart body an
// Agent sends. Header-only, since it uses the product's roots and transfer
// namespaces, which only the test programs that include it link.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "model/records.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/json/json.h"
#include "platform/mime/multipart.h"
#include "roots/resolve.h"
#include "testing/testing.h"
#include "transfer/archive.h"

namespace testing_util {

struct TestSequence {
  std::string root;  // the granted folder holding f_0001.exr, f_0002.exr, ...
  model::SequenceManifest manifest;
  std::string archive;  // the zip of the manifest's frames
};

// Writes one frame per entry of sizes (random bytes from seed) into
// dir/folder as f_0001.exr and on, then resolves item itemID of batch
// "batch-1" over them and archives it. Frames already there are rewritten.
inline platform::Result<TestSequence> MakeSequence(const TempDir& dir, const std::string& folder,
                                                   const std::string& itemID,
                                                   const std::vector<size_t>& sizes,
                                                   uint32_t seed = 1) {
  TestSequence s;
  s.root = dir.Join(folder);
  for (size_t i = 0; i < sizes.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f_%04zu.exr", i + 1);
    dir.Write(folder + name, RandomBytes(sizes[i], seed + static_cast<uint32_t>(i)));
  }
  model::BatchDraft draft;
  draft.batch_id = "batch-1";
  draft.project_id = "proj-1";
  draft.workload = "denoise";
  model::SequenceItem item;
  item.item_id = itemID;
  item.root_id = "renders";
  item.pattern = "f_%04d.exr";
  item.start = 1;
  item.end = static_cast<int64_t>(sizes.size());
  auto manifest = roots::Resolve({{"renders", s.root}}, draft, item);
  if (!manifest) return platform::Fail(manifest.error());
  s.manifest = std::move(*manifest);
  platform::StringWriter zip;
  if (auto written = transfer::WriteArchive(zip, s.root, s.manifest); !written) {
    return platform::Fail(written.error());
  }
  s.archive = zip.data();
  return s;
}

// The manifest part's content as the batch submitter writes it.
inline std::string ManifestText(const model::SequenceManifest& m) {
  return platform::json::Marshal(model::ToJSON(m)) + "\n";
}

// One form part of a hand-made upload body.
struct FormPart {
  std::string name;
  std::string content;
  bool file = false;  // written as a file part (Content-Type application/octet-stream)
};

// A multipart/form-data body of parts, in order; contentType receives its
// Content-Type value.
inline std::string MultipartBody(const std::vector<FormPart>& parts, std::string* contentType) {
  platform::StringWriter body;
  platform::mime::MultipartWriter mw(body);
  for (const auto& p : parts) {
    auto w = p.file ? mw.CreateFormFile(p.name, p.name + ".zip") : mw.CreateFormField(p.name);
    if (!w || !(*w)->Write(p.content)) return "";
  }
  if (!mw.Close()) return "";
  *contentType = mw.ContentType();
  return body.data();
}

// The body an Agent sends: the manifest, then the payload archive.
inline std::string UploadBody(const TestSequence& s, std::string* contentType) {
  return MultipartBody({{"manifest", ManifestText(s.manifest)}, {"payload", s.archive, true}},
                       contentType);
}

}  // namespace testing_util

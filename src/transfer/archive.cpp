/*
 * Packs a manifest's files into a zip, checks a zip against a manifest, and hashes single files.
 * WriteArchive opens each file beneath a directory handle and copies it into a ZipWriter member
 * through one shared buffer. VerifyArchive opens the zip and passes its member list to
 * VerifyMembers, which gets each member's digest from a callback, so the same checks also work on
 * digests computed elsewhere. FileSHA256 streams a file into SHA-256 while counting its bytes, and
 * every read loop stops at a zero-byte read.
 */
#include "transfer/archive.h"

#include <map>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/crypto.h"
#include "platform/os/file.h"
#include "platform/os/path.h"
#include "platform/base/strings.h"
#include "platform/zip/reader.h"
#include "platform/zip/writer.h"
#include "roots/granted.h"

namespace transfer {
namespace {

using platform::Fail;
using platform::Quote;

constexpr size_t kBufferSize = 1 << 20;

// Refuses empty or absolute names, names that lead out with "..", and any name that CleanSlash
// would change, so only names already in its form pass.
bool unsafeMemberName(const std::string& name) {
  if (name.empty() || name.front() == '/') return true;
  const std::string clean = platform::os::CleanSlash(name);
  return clean != name || clean == ".." || clean.starts_with("../");
}

// Copies src into dst through buf until the end of src.
platform::Status copyThrough(platform::Writer& dst, platform::Reader& src, std::span<char> buf) {
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto s = dst.Write(std::string_view(buf.data(), *n)); !s) return s;
  }
}

platform::Error openGrantedError(const model::ManifestFile& f, const platform::Error& cause) {
  return cause.Wrap("open granted file " + Quote(f.path));
}

// Adds one file as a member; every failure is returned as its source gives it.
platform::Status addFile(platform::zip::ZipWriter& zip, const platform::os::DirHandle& root,
                         const model::ManifestFile& f, std::span<char> buf) {
  auto file = roots::OpenGranted(root, f.path);
  if (!file) return Fail(openGrantedError(f, file.error()));
  // The Stat result is thrown away; a file that cannot be stat'd fails before any member is
  // created for it.
  if (auto info = file->Stat(); !info) return Fail(info.error());
  // The member is named by the manifest path as given, and VerifyMembers later matches names
  // against the same strings.
  auto member = zip.CreateMember(f.path);
  if (!member) return Fail(member.error());
  if (auto s = copyThrough(**member, *file, buf); !s) return s;
  // The close status becomes the result, so a failing close fails the file even after all its
  // bytes were written.
  return file->Close();
}

// Reads one member whole into SHA-256, with the reader's own CRC-32 and
// length checks at its end.
platform::Result<std::string> memberSHA256(platform::zip::ZipReader& zip, size_t index,
                                           std::span<char> buf) {
  auto r = zip.OpenMember(index);
  if (!r) return Fail(r.error());
  platform::Sha256 sha;
  for (;;) {
    auto n = (*r)->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    sha.Update(std::string_view(buf.data(), *n));
  }
  // The reader's end-of-member checks show up as a Close failure, so a digest is returned only
  // once Close succeeds.
  if (auto s = (*r)->Close(); !s) return Fail(s.error());
  return sha.HexDigest();
}

// A manifest without a files list counts as empty; the static empty vector lets callers hold a
// reference in both cases.
const std::vector<model::ManifestFile>& filesOf(const model::SequenceManifest& manifest) {
  static const std::vector<model::ManifestFile> kNone;
  return manifest.files ? *manifest.files : kNone;
}

}  // namespace

platform::Status WriteArchive(platform::Writer& out, const std::string& root_path,
                              const model::SequenceManifest& manifest) {
  auto root = platform::os::DirHandle::Open(root_path);
  if (root) return WriteArchive(out, *root, manifest);
  // No file can be opened: the stream still ends with an (empty) archive.
  platform::zip::ZipWriter zip(out);
  // The empty archive is closed before the error is returned, so the output is still a complete
  // zip. With no files, a missing root is not an error; otherwise the first file takes the blame,
  // with the same message as a single file that fails to open.
  const auto& files = filesOf(manifest);
  auto closed = zip.Close();
  if (files.empty()) return closed;
  return Fail(openGrantedError(files.front(), root.error()));
}

platform::Status WriteArchive(platform::Writer& out, const platform::os::DirHandle& root,
                              const model::SequenceManifest& manifest) {
  platform::zip::ZipWriter zip(out);
  // One 1 MiB buffer (1 << 20 = 1,048,576 bytes) is reused for every file.
  std::vector<char> buf(kBufferSize);
  for (const model::ManifestFile& f : filesOf(manifest)) {
    // Stops at the first failing file; the members already written stay in the output.
    if (auto s = addFile(zip, root, f, buf); !s) {
      (void)zip.Close();  // the stream still ends with a directory
      return s;
    }
  }
  return zip.Close();
}

platform::Status VerifyArchive(const std::string& archive_path,
                               const model::SequenceManifest& manifest) {
  return VerifyArchive(platform::Context::Background(), archive_path, manifest);
}

platform::Status VerifyArchive(const platform::ContextPtr& ctx, const std::string& archive_path,
                               const model::SequenceManifest& manifest) {
  auto zip = platform::zip::ZipReader::Open(ctx, archive_path);
  if (!zip) return Fail(zip.error());
  std::vector<char> buf(kBufferSize);
  // buf is captured by reference and lives only in this frame, so digests must be taken before
  // VerifyMembers returns.
  return VerifyMembers(zip->members(), manifest,
                       [&](size_t index) { return memberSHA256(*zip, index, buf); });
}

platform::Status VerifyMembers(const std::vector<platform::zip::ZipMember>& members,
                               const model::SequenceManifest& manifest,
                               const MemberDigest& digestOf) {
  std::map<std::string, const model::ManifestFile*> expected;
  // emplace keeps the first entry for a repeated manifest path, so that path is expected only
  // once.
  for (const model::ManifestFile& f : filesOf(manifest)) expected.emplace(f.path, &f);

  std::set<std::string> seen;
  for (size_t i = 0; i < members.size(); ++i) {
    const platform::zip::ZipMember& m = members[i];
    // A name is checked for safety before anything else, so an unsafe name is reported even when
    // it is also unexpected.
    if (unsafeMemberName(m.name)) return Fail("unsafe archive member " + Quote(m.name));
    if (!m.IsRegular()) return Fail("archive member " + Quote(m.name) + " is not a regular file");
    auto want = expected.find(m.name);
    if (want == expected.end()) return Fail("unexpected archive member " + Quote(m.name));
    // Only members that passed every check reach seen (see below), so the second copy of a good
    // member is the one reported.
    if (seen.contains(m.name)) return Fail("duplicate archive member " + Quote(m.name));
    const model::ManifestFile& f = *want->second;
    // A negative manifest size fails every member with that path. A manifest size of 5 against a
    // 6-byte member fails here without reading any contents.
    if (f.size < 0 || m.uncompressed_size != static_cast<uint64_t>(f.size)) {
      return Fail("size mismatch for " + Quote(m.name));
    }
    // Contents are read only after the cheaper checks pass.
    auto digest = digestOf(i);
    if (!digest) return Fail(digest.error());
    // The comparison is exact, so the manifest digest must be lowercase hex.
    if (*digest != f.sha256) return Fail("checksum mismatch for " + Quote(m.name));
    seen.insert(m.name);
  }

  // Every name in seen is an expected, distinct path, so equal counts mean nothing is missing.
  if (seen.size() == expected.size()) return {};
  std::vector<std::string> missing;  // in byte order, as std::map keeps it
  for (const auto& [path, f] : expected) {
    if (!seen.contains(path)) missing.push_back(path);
  }
  return Fail("archive missing members: " + platform::FormatList(missing));
}

platform::Result<FileChecksum> FileSHA256(const std::string& path) {
  auto file = platform::os::File::OpenRead(path);
  if (!file) return Fail(file.error());
  platform::Sha256 sha;
  std::vector<char> buf(kBufferSize);
  int64_t bytes = 0;
  for (;;) {
    auto n = file->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    sha.Update(std::string_view(buf.data(), *n));
    bytes += static_cast<int64_t>(*n);
  }
  // A failing close throws away the finished digest.
  if (auto s = file->Close(); !s) return Fail(s.error());
  return FileChecksum{sha.HexDigest(), bytes};
}

}  // namespace transfer

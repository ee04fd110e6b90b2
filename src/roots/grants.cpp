/*
 * Reads, checks, merges and stores root grants, each a root ID mapped to a cleaned absolute path.
 * Grants can come from "id=/path" texts, from the two environment values or from roots.json in the
 * Agent state folder, and every source passes through ParseGrants, so one set of ID, path and
 * duplicate rules holds for all of them. SaveGrants also requires existing folders and replaces
 * the store through a fixed temporary sibling. LockGrants only locks the state folder, and no
 * other function here takes that lock.
 */
#include "roots/grants.h"

#include <re2/re2.h>

#include "platform/os/path.h"
#include "platform/json/json.h"
#include "platform/base/strings.h"

namespace roots {

namespace {

using platform::ErrorKind;
using platform::Fail;
using platform::Result;
using platform::Status;
namespace json = platform::json;

constexpr char kStoreName[] = "roots.json";
constexpr char kTempName[] = "roots.json.tmp";
// The store is readable and writable by its owner only, and the state folder is open to its owner
// only.
constexpr uint32_t kStoreMode = 0600;
constexpr uint32_t kDirMode = 0700;

const RE2& rootIDPattern() {
  // Built on the first call (a function-local static is initialized once, even under concurrent
  // calls) and never freed, so the reference stays valid until exit.
  static const RE2* pattern = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2(std::string(kRootIDPattern), options);
  }();
  return *pattern;
}

std::string storePath(const std::string& state_dir) {
  return platform::os::JoinPath(state_dir, kStoreName);
}

// Turns a map back into "id=path" texts so that stored and JSON grants meet the same checks as
// command-line ones. ParseGrants splits at the first '=', so ID "a" with path "/x=y" comes back
// intact.
std::vector<std::string> grantTexts(const std::map<std::string, std::string>& members) {
  std::vector<std::string> texts;
  texts.reserve(members.size());
  for (const auto& [id, path] : members) texts.push_back(id + "=" + path);
  return texts;
}

// An object of strings, decoded the way the system decodes JSON into a
// string map: null is no map at all, a null member an empty string.
Result<std::map<std::string, std::string>> decodeStringMap(const json::Value& value,
                                                           std::string_view where) {
  std::map<std::string, std::string> out;
  if (value.is_null()) return out;
  if (!value.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(json::TypeName(value)) + " into " +
                    std::string(where) + " of type map[string]string",
                ErrorKind::kInvalid);
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const json::Value& member = it.value();
    if (member.is_null()) {
      out[it.key()] = "";
    } else if (member.is_string()) {
      out[it.key()] = member.get<std::string>();
    } else {
      return Fail("json: cannot unmarshal " + std::string(json::TypeName(member)) + " into " +
                      std::string(where) + " of type string",
                  ErrorKind::kInvalid);
    }
  }
  return out;
}

struct grantsFile {
  std::string schema_version;
  std::map<std::string, std::string> roots;
};

Result<grantsFile> decodeGrantsFile(std::string_view text) {
  auto value = json::Parse(text);
  if (!value) return Fail(value.error());
  auto reader = json::ObjectReader::Make(*value, "grantsFile", /*null_ok=*/true);
  if (!reader) return Fail(reader.error());
  grantsFile file;
  auto schema = reader->String("schema_version");
  if (!schema) return Fail(schema.error());
  // A missing schema_version leaves the field empty, which LoadGrants then refuses as an
  // unsupported schema.
  if (*schema) file.schema_version = **schema;
  if (auto raw = reader->Raw("roots")) {
    auto members = decodeStringMap(*raw, "field grantsFile.roots");
    if (!members) return Fail(members.error());
    file.roots = std::move(*members);
  }
  return file;
}

// The store's bytes: schema_version, then roots in ID order, two-space
// indentation, one final line feed.
std::string encodeGrantsFile(const Grants& grants) {
  json::Value roots = json::Value::object();
  for (const auto& [id, path] : grants) roots[id] = path;
  json::Value file = json::Value::object();
  // Always "1", the only version LoadGrants accepts.
  file["schema_version"] = "1";
  file["roots"] = std::move(roots);
  return json::MarshalIndent(file) + "\n";
}

// Replaces the store through its fixed temporary sibling; each step's
// failure is worded for the user.
Status replaceStore(const std::string& state_dir, std::string_view data) {
  platform::os::ReplaceStep step{};
  auto replaced = platform::os::WriteFileAtomic(
      storePath(state_dir), data, {.mode = kStoreMode, .temp_name = kTempName}, &step);
  if (replaced) return {};
  // step names the stage in which WriteFileAtomic failed. Write and rename failures get a prefix;
  // a failed mode change is returned as it came.
  switch (step) {
    case platform::os::ReplaceStep::kWrite:
      return platform::Wrap(replaced.error(), "write root grants");
    case platform::os::ReplaceStep::kMode:
      return replaced;
    case platform::os::ReplaceStep::kRename:
      return platform::Wrap(replaced.error(), "replace root grants");
  }
  return replaced;
}

}  // namespace

// FullMatch means the whole ID must fit kRootIDPattern, not just part of it.
bool ValidRootID(std::string_view id) { return RE2::FullMatch(id, rootIDPattern()); }

Result<Grants> ParseGrants(const std::vector<std::string>& texts) {
  Grants out;
  for (const std::string& text : texts) {
    const size_t eq = text.find('=');
    // Rejects text with no '=', with nothing before it ("=/x") or with nothing after it ("a=").
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size()) {
      return Fail("root grant " + platform::Quote(text) + " must use root_id=/absolute/path",
                  ErrorKind::kInvalid);
    }
    const std::string id = text.substr(0, eq);
    const std::string path = text.substr(eq + 1);
    if (!ValidRootID(id)) {
      return Fail(
          "root grant ID " + platform::Quote(id) + " must match " + std::string(kRootIDPattern),
          ErrorKind::kInvalid);
    }
    if (!platform::os::IsAbsPath(path)) {
      return Fail("root grant " + platform::Quote(id) + " must map to an absolute local path",
                  ErrorKind::kInvalid);
    }
    // A repeated ID fails even when its path is the same; MergeGrants, by contrast, accepts an
    // identical repeat across maps.
    if (out.contains(id)) {
      return Fail("duplicate root grant " + platform::Quote(id), ErrorKind::kInvalid);
    }
    out.emplace(id, platform::os::CleanPath(path));
  }
  return out;
}

Result<Grants> MergeGrants(const std::vector<Grants>& maps) {
  Grants out;
  for (const Grants& grants : maps) {
    for (const auto& [id, path] : grants) {
      // For {a:/x} then {a:/x}, the second entry changes nothing; {a:/x} then {a:/y} fails,
      // quoting /x first.
      auto [it, inserted] = out.emplace(id, path);
      if (!inserted && it->second != path) {
        return Fail("root grant " + platform::Quote(id) + " maps to both " +
                        platform::Quote(it->second) + " and " + platform::Quote(path),
                    ErrorKind::kInvalid);
      }
    }
  }
  return out;
}

Result<Grants> ParseEnvironmentGrants(std::string_view root, std::string_view roots_json) {
  std::vector<Grants> maps;
  // An empty value counts as unset; if both are empty, the result is no grants.
  if (!root.empty()) {
    auto single = ParseGrants({std::string(root)});
    if (!single) return platform::Wrap(single.error(), "TARNOVAL_AGENT_ROOT");
    maps.push_back(std::move(*single));
  }
  if (!roots_json.empty()) {
    auto value = json::Parse(roots_json);
    if (!value) return platform::Wrap(value.error(), "TARNOVAL_AGENT_ROOTS_JSON");
    auto members = decodeStringMap(*value, "value");
    if (!members) return platform::Wrap(members.error(), "TARNOVAL_AGENT_ROOTS_JSON");
    auto parsed = ParseGrants(grantTexts(*members));
    if (!parsed) return platform::Wrap(parsed.error(), "TARNOVAL_AGENT_ROOTS_JSON");
    maps.push_back(std::move(*parsed));
  }
  return MergeGrants(maps);
}

Result<Grants> LoadGrants(const std::string& state_dir) {
  auto data = platform::os::ReadFile(storePath(state_dir));
  if (!data) {
    // A missing store means no grants rather than an error.
    if (data.error().Is(ErrorKind::kNotFound)) return Grants{};
    return platform::Wrap(data.error(), "read root grants");
  }
  auto file = decodeGrantsFile(*data);
  if (!file) return platform::Wrap(file.error(), "decode root grants");
  if (file->schema_version != "1") {
    return Fail("unsupported root grants schema " + platform::Quote(file->schema_version),
                ErrorKind::kInvalid);
  }
  // Stored grants are parsed again, so a hand-edited bad ID or relative path fails the load.
  return ParseGrants(grantTexts(file->roots));
}

Status SaveGrants(const std::string& state_dir, const Grants& grants) {
  // The folder is created before any check, so it stays in place even when the save is rejected.
  if (auto s = platform::os::MkdirAll(state_dir, kDirMode); !s) {
    return platform::Wrap(s.error(), "create Agent state directory");
  }
  // The checked, cleaned copy is what gets written, not the grants as given.
  auto checked = ParseGrants(grantTexts(grants));
  if (!checked) return Fail(checked.error());
  for (const auto& [id, path] : *checked) {
    auto info = platform::os::Stat(path);
    if (!info) return platform::Wrap(info.error(), "root grant " + platform::Quote(id));
    // Each path must exist as a folder at save time, while ParseGrants alone only requires an
    // absolute path.
    if (!info->is_dir) {
      return Fail("root grant " + platform::Quote(id) + " must reference a directory",
                  ErrorKind::kInvalid);
    }
  }
  // Reached only when every grant has passed, so a failed check leaves the old store untouched.
  return replaceStore(state_dir, encodeGrantsFile(*checked));
}

Result<platform::os::FileLock> LockGrants(const std::string& state_dir) {
  if (auto s = platform::os::MkdirAll(state_dir, kDirMode); !s) {
    return platform::Wrap(s.error(), "create Agent state directory");
  }
  auto lock = platform::os::FileLock::AcquireDir(state_dir);
  if (!lock) return platform::Wrap(lock.error(), "lock root grants");
  return std::move(*lock);
}

}  // namespace roots

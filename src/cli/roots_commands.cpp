// agent roots add|list|remove: manage the grant store of an Agent state
// directory by hand. They touch the store only, never the runtime lock.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "agent/state_dir.h"
#include "cli/commands.h"
#include "cli/conventions.h"
#include "platform/flags/flags.h"
#include "platform/json/json.h"
#include "platform/base/strings.h"
#include "roots/grants.h"

namespace cli {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;


// Applies change to the store under the writers' lock, re-reading it first
// so that a concurrent add or remove by another process is kept.
Status updateStore(const std::string& state_dir,
                   const std::function<Status(roots::Grants&)>& change) {
  auto lock = roots::LockGrants(state_dir);
  if (!lock) return Fail(lock.error());
  auto grants = roots::LoadGrants(state_dir);
  if (!grants) return Fail(grants.error());
  if (auto s = change(*grants); !s) return s;
  return roots::SaveGrants(state_dir, *grants);
}

}  // namespace

Status AgentRootsAdd(const Args& args) {
  std::string state_dir, root;
  platform::flags::FlagSet flags("agent roots add");
  flags.String(&state_dir, "state-dir", stateDirDefault(), kStateDirHelp);
  flags.String(&root, "root", "", "root_id=/absolute/path");
  if (auto s = flags.Parse(args); !s) return s;
  if (root.empty()) return Fail("--root root_id=/absolute/path is required");

  auto dir = resolveStateDir(state_dir);
  if (!dir) return Fail(dir.error());
  // Store and grant are checked before anything is locked or created, so
  // bad input leaves the state directory as it was.
  auto stored = roots::LoadGrants(*dir);
  if (!stored) return Fail(stored.error());
  auto grant = roots::ParseGrants({root});
  if (!grant) return Fail(grant.error());

  auto saved = updateStore(*dir, [&](roots::Grants& grants) -> Status {
    for (const auto& [id, path] : *grant) grants[id] = path;
    return {};
  });
  if (!saved) return saved;
  writeOut("Root " + grant->begin()->first +
           " granted locally; Tarnoval will see its logical ID after the next Agent heartbeat\n");
  return {};
}

Status AgentRootsList(const Args& args) {
  std::string state_dir;
  platform::flags::FlagSet flags("agent roots list");
  flags.String(&state_dir, "state-dir", stateDirDefault(), kStateDirHelp);
  if (auto s = flags.Parse(args); !s) return s;

  auto dir = resolveStateDir(state_dir);
  if (!dir) return Fail(dir.error());
  auto grants = roots::LoadGrants(*dir);
  if (!grants) return Fail(grants.error());

  platform::json::Value listed_roots = platform::json::Value::object();
  for (const auto& [id, path] : *grants) listed_roots[id] = path;
  platform::json::Value listing = platform::json::Value::object();
  listing["roots"] = std::move(listed_roots);
  listing["schema_version"] = "1";
  writeOut(platform::json::MarshalIndent(listing) + "\n");
  return {};
}

Status AgentRootsRemove(const Args& args) {
  std::string state_dir, id;
  platform::flags::FlagSet flags("agent roots remove");
  flags.String(&state_dir, "state-dir", stateDirDefault(), kStateDirHelp);
  flags.String(&id, "id", "", "logical root ID");
  if (auto s = flags.Parse(args); !s) return s;
  if (id.empty()) return Fail("--id is required");

  auto dir = resolveStateDir(state_dir);
  if (!dir) return Fail(dir.error());
  auto not_stored = [&] {
    return Fail("root grant " + platform::Quote(id) + " does not exist",
                platform::ErrorKind::kNotFound);
  };
  // Checked before locking so that an unknown ID creates nothing.
  auto stored = roots::LoadGrants(*dir);
  if (!stored) return Fail(stored.error());
  if (!stored->contains(id)) return not_stored();

  auto saved = updateStore(*dir, [&](roots::Grants& grants) -> Status {
    if (grants.erase(id) == 0) return not_stored();
    return {};
  });
  if (!saved) return saved;
  writeOut("Root " + id + " removed locally\n");
  return {};
}

}  // namespace cli

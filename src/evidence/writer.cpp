/*
 * Turns an event into its JSON line and appends it to the writer's file. Each call opens, writes,
 * syncs and closes the file while holding the writer's mutex.
 */
#include "evidence/writer.h"

#include <chrono>

#include "platform/base/clock.h"
#include "platform/os/file.h"
#include "platform/os/path.h"

namespace evidence {

using platform::json::Value;

Value ToJSON(const Event& e) {
  Value v = Value::object();
  v["time"] = e.time;
  v["component"] = e.component;
  v["event"] = e.event;
  // Optional text fields are written only when non-empty, so an empty ID and an absent one look
  // the same in the log.
  auto text = [&](const char* key, const std::string& s) {
    if (!s.empty()) v[key] = s;
  };
  text("batch_id", e.batch_id);
  text("item_id", e.item_id);
  text("manifest_id", e.manifest_id);
  text("transfer_id", e.transfer_id);
  text("job_id", e.job_id);
  if (e.bytes != 0) v["bytes"] = e.bytes;
  text("sha256", e.sha256);
  text("agent_id", e.agent_id);
  text("relay_id", e.relay_id);
  if (e.idempotent_hit) v["idempotent_hit"] = true;
  return v;
}

platform::Status Writer::Append(Event e) {
  std::lock_guard lock(mu_);
  if (auto s = platform::os::MkdirAll(platform::os::DirName(path_), 0750); !s) return s;
  // The time is stamped here and overwrites any time the caller set.
  e.time = platform::FormatRFC3339(std::chrono::system_clock::now());
  std::string line = platform::json::Marshal(ToJSON(e));
  line.push_back('\n');
  auto file = platform::os::File::OpenAppend(path_, 0600);
  if (!file) return platform::Fail(file.error());
  // One write call per line keeps lines whole even across processes.
  if (auto s = file->Write(line); !s) return s;
  if (auto s = file->Sync(); !s) return s;
  (void)file->Close();
  return {};
}

std::unique_ptr<Writer> New(std::string path) { return std::make_unique<Writer>(std::move(path)); }

}  // namespace evidence

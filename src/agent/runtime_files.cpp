/*
 * Manages the files in the state directory through which other processes find and stop a running
 * Agent. acquireRuntimeLock creates runtime.lock exclusively and judges an existing lock by its
 * modification time, so a holder must call touch at least every 90 seconds to keep others out, and
 * call release when done. WriteRuntimeState and ReadRuntimeState round-trip runtime.json through
 * encodeRuntimeState; its optional members are left out when empty and read back as empty.
 * RequestStop and watchStopRequest communicate over stop.request, and the watcher only checks
 * whether that file exists.
 */
#include "agent/runtime_files.h"

#include <chrono>

#include "platform/base/clock.h"
#include "platform/json/json.h"
#include "platform/os/env.h"
#include "platform/os/file.h"
#include "platform/os/path.h"

namespace agent {

namespace {

using platform::ErrorKind;
using platform::Fail;
namespace os = platform::os;

// A lock whose modification time is further in the past than this is treated as left behind and is
// removed.
constexpr auto kStaleLockAge = std::chrono::seconds(90);
constexpr auto kStopPollPeriod = std::chrono::milliseconds(200);

// Writes the process ID into the newly created lock; on failure the file is
// removed and the write error (before the close error) returned.
platform::Status writeLockContent(os::File& file) {
  auto written = file.Write(std::to_string(os::ProcessID()) + "\n");
  auto closed = file.Close();
  if (written && closed) return {};
  (void)os::Remove(file.path());
  return written ? closed : written;
}

}  // namespace

// Keeps the lock younger than kStaleLockAge. A failed touch only shows up later, when another
// process takes over the lock as stale.
void runtimeLock::touch() const { (void)os::Touch(path_); }

platform::Status runtimeLock::release() const { return os::Remove(path_); }

platform::Result<runtimeLock> acquireRuntimeLock(const std::string& stateDir) {
  if (auto made = os::MkdirAll(stateDir, 0700); !made) return Fail(made.error());
  const std::string path = os::JoinPath(stateDir, "runtime.lock");
  // Two tries: the second covers a stale lock that was just removed, or one that vanished between
  // the create and the Stat. If another process recreates the lock in between, a young lock fails
  // as busy and a stale one falls through to the generic failure below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto file = os::File::CreateExclusive(path, 0600);
    if (file) {
      if (auto s = writeLockContent(*file); !s) return Fail(s.error());
      return runtimeLock(path);
    }
    if (!file.error().Is(ErrorKind::kAlreadyExists)) return Fail(file.error());
    auto info = os::Stat(path);
    if (!info) continue;  // it vanished meanwhile
    // The lock's age comes from its modification time. For example, an mtime 120 s old exceeds 90
    // s and the file is removed, while one 30 s old means another Agent holds the lock.
    auto age = std::chrono::system_clock::now().time_since_epoch() -
               std::chrono::nanoseconds(info->mtime_ns);
    if (age <= kStaleLockAge) {
      return Fail("another Tarnoval Agent is already starting or running in " + stateDir);
    }
    // NotFound is tolerated because another process may have removed the same stale lock first.
    if (auto removed = os::Remove(path); !removed && !removed.error().Is(ErrorKind::kNotFound)) {
      return Fail(removed.error());
    }
  }
  return Fail("could not acquire Agent runtime lock in " + stateDir);
}

std::string encodeRuntimeState(const RuntimeState& s) {
  platform::json::Value v = platform::json::Value::object();
  v["node_id"] = s.NodeID;
  v["agent_name"] = s.AgentName;
  v["session_id"] = s.SessionID;
  v["runtime_instance_id"] = s.RuntimeInstanceID;
  v["hardware_id"] = s.HardwareID;
  if (!s.Hostname.empty()) v["hostname"] = s.Hostname;
  v["pid"] = s.PID;
  v["status"] = s.Status;
  v["started_at"] = s.StartedAt;
  v["last_seen_at"] = s.LastSeenAt;
  if (!s.StoppedAt.empty()) v["stopped_at"] = s.StoppedAt;
  if (!s.RootIDs.empty()) v["root_ids"] = s.RootIDs;
  return platform::json::MarshalIndent(v) + "\n";
}

platform::Status WriteRuntimeState(const std::string& stateDir, const RuntimeState& state) {
  if (auto made = os::MkdirAll(stateDir, 0700); !made) return made;
  return os::WriteFileAtomic(os::JoinPath(stateDir, "runtime.json"), encodeRuntimeState(state),
                             {.mode = 0600, .temp_name = ".runtime.json.tmp"});
}

platform::Result<RuntimeState> ReadRuntimeState(const std::string& stateDir) {
  auto text = os::ReadFile(os::JoinPath(stateDir, "runtime.json"));
  if (!text) return Fail(text.error());
  auto value = platform::json::Parse(*text);
  if (!value) return Fail(value.error());
  auto reader = platform::json::ObjectReader::Make(*value, "agent.RuntimeState");
  if (!reader) return Fail(reader.error());
  RuntimeState s;
  // Each listed member overwrites its field only when present; a member of another JSON type fails
  // the whole read.
  std::pair<std::string_view, std::string*> strings[] = {
      {"node_id", &s.NodeID},       {"agent_name", &s.AgentName},
      {"session_id", &s.SessionID}, {"runtime_instance_id", &s.RuntimeInstanceID},
      {"hardware_id", &s.HardwareID}, {"hostname", &s.Hostname},
      {"status", &s.Status},        {"started_at", &s.StartedAt},
      {"last_seen_at", &s.LastSeenAt}, {"stopped_at", &s.StoppedAt}};
  for (auto& [name, field] : strings) {
    auto got = reader->String(name);
    if (!got) return Fail(got.error());
    if (*got) *field = **got;
  }
  auto pid = reader->Int64("pid");
  if (!pid) return Fail(pid.error());
  if (*pid) s.PID = **pid;
  // root_ids is checked by hand: it must be an array of strings, and the error message names the
  // JSON type found and the type wanted.
  if (auto ids = reader->Raw("root_ids")) {
    auto typeError = [](const platform::json::Value& got, std::string_view want) {
      return platform::Error("json: cannot unmarshal " + std::string(platform::json::TypeName(got)) +
                                 " into field agent.RuntimeState.root_ids of type " + std::string(want),
                             ErrorKind::kInvalid);
    };
    if (!ids->is_array()) return Fail(typeError(*ids, "[]string"));
    for (const auto& id : *ids) {
      if (!id.is_string()) return Fail(typeError(id, "string"));
      s.RootIDs.push_back(id.get<std::string>());
    }
  }
  return s;
}

std::string stopRequestPath(const std::string& stateDir) {
  return os::JoinPath(stateDir, "stop.request");
}

platform::Status RequestStop(const std::string& stateDir) {
  if (auto made = os::MkdirAll(stateDir, 0700); !made) return made;
  auto file = os::File::Create(stopRequestPath(stateDir), 0600);
  if (!file) return Fail(file.error());
  // The timestamp inside the file is never read by watchStopRequest.
  auto written = file->Write(platform::FormatRFC3339(std::chrono::system_clock::now()) + "\n");
  auto closed = file->Close();
  return written ? closed : written;
}

void watchStopRequest(const platform::ContextPtr& ctx, const std::string& stateDir,
                      const std::function<void()>& cancel) {
  const std::string path = stopRequestPath(stateDir);
  while (!ctx->WaitFor(kStopPollPeriod)) {
    // Lstat looks at the entry itself, so a file of any type, or a link, named stop.request counts
    // as a request.
    if (os::Lstat(path)) {
      (void)os::Remove(path);
      cancel();
      return;
    }
  }
}

}  // namespace agent

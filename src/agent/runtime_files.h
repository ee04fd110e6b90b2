// The three files through which other processes see and steer a running
// Agent: runtime.lock (one Agent per state directory), runtime.json (what it
// is and whether it is online) and stop.request (please stop).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace agent {

struct RuntimeState {
  std::string NodeID;
  std::string AgentName;
  std::string SessionID;
  std::string RuntimeInstanceID;
  std::string HardwareID;
  std::string Hostname;  // left out when empty
  int64_t PID = 0;
  std::string Status;  // "online" or "offline"
  std::string StartedAt;
  std::string LastSeenAt;
  std::string StoppedAt;             // left out when empty
  std::vector<std::string> RootIDs;  // left out when empty
};

// The lock file of a running Agent; only its existence and modification
// time count between processes.
class runtimeLock {
 public:
  explicit runtimeLock(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Refreshes the modification time; failures are ignored.
  void touch() const;
  // Removes the file; callers ignore the error.
  platform::Status release() const;

 private:
  std::string path_;
};

// Creates runtime.lock exclusively (state directory made with 0700) holding
// the process ID. A lock older than 90 seconds is stale and replaced; a
// younger one fails with "another Tarnoval Agent is already starting or
// running in <dir>".
platform::Result<runtimeLock> acquireRuntimeLock(const std::string& stateDir);

// Replaces runtime.json through .runtime.json.tmp (indented, line feed
// after the closing brace, mode 0600).
platform::Status WriteRuntimeState(const std::string& stateDir, const RuntimeState& state);
// Reads runtime.json; unknown members are ignored, missing ones stay empty.
platform::Result<RuntimeState> ReadRuntimeState(const std::string& stateDir);
// The indented JSON form of state with its line feed, as written to the file.
std::string encodeRuntimeState(const RuntimeState& state);

// Writes stop.request (the current UTC time and a line feed, mode 0600).
platform::Status RequestStop(const std::string& stateDir);

// Looks for stop.request every 200 ms until ctx ends; when it appears,
// removes it and calls cancel once.
void watchStopRequest(const platform::ContextPtr& ctx, const std::string& stateDir,
                      const std::function<void()>& cancel);

// The path of stop.request in stateDir.
std::string stopRequestPath(const std::string& stateDir);

}  // namespace agent

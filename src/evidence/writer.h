// The append-only evidence log: one compact JSON line per event, each line
// written in one write and flushed before Append returns.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/json/json.h"

namespace evidence {

// One line of the log. Empty strings, a zero byte count and a false
// idempotent_hit are left out; time, component and event are always written.
struct Event {
  std::string time;  // set by Append
  std::string component;
  std::string event;
  std::string batch_id;
  std::string item_id;
  std::string manifest_id;
  std::string transfer_id;
  std::string job_id;
  int64_t bytes = 0;
  std::string sha256;
  std::string agent_id;
  std::string relay_id;
  bool idempotent_hit = false;
};

// The line's JSON object, keys in declared order.
platform::json::Value ToJSON(const Event& e);

// Appends events to one log file. Thread-safe: appends through one writer
// are serialised, so concurrent callers produce whole lines.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  const std::string& path() const { return path_; }

  // Creates the folder (0750) and the file (0600) when missing, stamps the
  // event with the current UTC time and appends its line durably. Returns
  // the error of the first failing step; callers may ignore it.
  platform::Status Append(Event e);

 private:
  std::string path_;
  std::mutex mu_;
};

// A writer for path; touches no file. Share it between handlers.
std::unique_ptr<Writer> New(std::string path);

}  // namespace evidence

// The private connection file that `agent run` reads: service origin,
// credential, Agent name and optional Relay node in one strict JSON object.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace cli {

struct connectionFile {
  int64_t schema_version = 0;
  std::string url;
  std::string token;  // used exactly as written, never trimmed
  std::string name;
  std::string relay_id;  // may be empty
};

// Reads and checks path. Open and stat failures come back unchanged; then the
// only messages are "invalid connection file" (not a regular file, over
// 16384 bytes), "invalid connection file JSON" (anything but exactly one
// object of the record's members and types) and "connection file needs
// version 1, HTTPS URL, name and credential" (a rule failed).
platform::Result<connectionFile> readConnectionFile(const std::string& path);

}  // namespace cli

// The Relay's small serving services, also used by the proof control plane:
// JSON answers, flushing a spooled file, and serving a handler until a
// context ends.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_handler.h"
#include "platform/json.h"

namespace relay {

// Sets Content-Type to "application/json" (replacing any), writes status,
// then value as compact JSON and one line feed. Members built from maps must
// be in ascending key order (a nlohmann::json object already is).
void writeJSON(platform::http::ResponseWriter& w, int status, const platform::json::Value& value);
void writeJSON(platform::http::ResponseWriter& w, int status, const nlohmann::json& value);

// The JSON error answer: an object whose only member "error" holds message.
void writeError(platform::http::ResponseWriter& w, int status, const std::string& message);

// Opens the cleaned path for reading and writing, flushes its data to stable
// storage and closes it. Returns the open or flush error.
platform::Status syncPath(const std::string& path);

// Serves handler over plain HTTP on addr ("host:port"; an empty host means
// every interface) with a 10-second limit for request headers, until ctx
// ends. Then stops accepting and gives running requests `grace` to finish:
// returns nothing when they did, the deadline error ("context deadline
// exceeded") when they did not; requests still running then have their
// contexts cancelled and are waited for before returning. A failure to listen
// (for example "listen tcp 127.0.0.1:8080: bind: address already in use") is
// returned at once.
platform::Status Listen(const platform::ContextPtr& ctx, const std::string& addr,
                        platform::http::Handler handler,
                        std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace relay

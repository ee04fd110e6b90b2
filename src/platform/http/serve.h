// Small serving services shared by every server role: JSON answers, and
// serving a handler until a context ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/h3/server.h"
#include "platform/http/handler.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace platform::http {

// Sets Content-Type to "application/json" (replacing any), writes status,
// then value as compact JSON and one line feed. Members built from maps must
// be in ascending key order (a nlohmann::json object already is).
void WriteJSON(ResponseWriter& w, int status, const json::Value& value);
void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& value);

// WriteJSON, and the answer sent at once with its Content-Length, for a
// handler that has work left to do once the peer has its answer.
void SendJSON(ResponseWriter& w, int status, const json::Value& value);

// The JSON error answer: an object whose only member "error" holds message.
void WriteJSONError(ResponseWriter& w, int status, const std::string& message);

// Serves handler over plain HTTP on addr ("host:port"; an empty host means
// every interface) with a 10-second limit for request headers, until ctx
// ends. Then stops accepting and gives running requests `grace` to finish:
// returns nothing when they did, the deadline error ("context deadline
// exceeded") when they did not; requests still running then have their
// contexts cancelled and are waited for before returning. A failure to listen
// (for example "listen tcp 127.0.0.1:8080: bind: address already in use") is
// returned at once.
Status Listen(const ContextPtr& ctx, const std::string& addr, Handler handler,
              std::chrono::milliseconds grace = std::chrono::seconds(10));

// As above, with prepare run once addr is bound and before handler sees any
// request (requests that come meanwhile wait): start-up work that must not
// happen while another server holds the address, such as removing what a
// crashed run left behind. A failure of prepare closes the server, drops the
// waiting requests and is returned.
Status Listen(const ContextPtr& ctx, const std::string& addr, Handler handler,
              std::function<Status()> prepare,
              std::chrono::milliseconds grace = std::chrono::seconds(10));

// As above, with every setting of config (its addr, handler, TLS files,
// time-outs and limits) taken as given.
Status Listen(const ContextPtr& ctx, ServerConfig config, std::function<Status()> prepare = nullptr,
              std::chrono::milliseconds grace = std::chrono::seconds(10));

// As above without prepare, together with an HTTP/3 server made from quic
// on the same port number over UDP (when config asks for port 0, the port
// the TCP listener got). Serves both until ctx ends or either fails. A
// failure of either (a port in use, a certificate file that cannot be
// loaded) is returned at once and the other server is closed. When ctx
// ends, the TCP server shuts down gracefully within grace and its result is
// returned; the HTTP/3 server is then closed without waiting for its
// requests, each peer told so.
Status ListenWithQUIC(const ContextPtr& ctx, ServerConfig config, h3::ServerConfig quic,
                      std::chrono::milliseconds grace = std::chrono::seconds(10));

}  // namespace platform::http

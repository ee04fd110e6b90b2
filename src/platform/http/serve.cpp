#include "platform/http/serve.h"

#include <future>
#include <utility>

#include "platform/http/server.h"

namespace platform::http {
namespace {

void writeJSONText(ResponseWriter& w, int status, std::string body, bool now = false) {
  w.headers().Set("Content-Type", "application/json");
  body.push_back('\n');
  if (now) w.headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  // The peer may be gone; nothing to tell it then.
  if (w.Write(body) && now) (void)w.Flush();
}

}  // namespace

void WriteJSON(ResponseWriter& w, int status, const json::Value& value) {
  writeJSONText(w, status, json::Marshal(value));
}

void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
  writeJSONText(w, status, json::Marshal(value));
}

void SendJSON(ResponseWriter& w, int status, const json::Value& value) {
  writeJSONText(w, status, json::Marshal(value), true);
}

void WriteJSONError(ResponseWriter& w, int status, const std::string& message) {
  WriteJSON(w, status, json::Value{{"error", message}});
}

Status Listen(const ContextPtr& ctx, const std::string& addr, Handler handler,
              std::chrono::milliseconds grace) {
  return Listen(ctx, addr, std::move(handler), nullptr, grace);
}

Status Listen(const ContextPtr& ctx, const std::string& addr, Handler handler,
              std::function<Status()> prepare, std::chrono::milliseconds grace) {
  ServerConfig config;
  config.addr = addr;
  config.handler = std::move(handler);
  config.read_header_timeout = std::chrono::seconds(10);
  return Listen(ctx, std::move(config), std::move(prepare), grace);
}

Status Listen(const ContextPtr& ctx, ServerConfig config, std::function<Status()> prepare,
              std::chrono::milliseconds grace) {
  // Requests wait here until prepare is done; true lets them through.
  std::promise<bool> prepared;
  std::shared_future<bool> ready = prepared.get_future().share();
  if (prepare) {
    config.handler = [ready, inner = std::move(config.handler)](ResponseWriter& w, Request& r) {
      if (ready.get()) inner(w, r);
    };
  } else {
    prepared.set_value(true);
  }
  Server server(std::move(config));
  if (auto s = server.Start(); !s) return s;
  if (prepare) {
    if (auto s = prepare(); !s) {
      server.Close();  // connections dropped first, so no waiting request is answered
      prepared.set_value(false);
      return s;
    }
    prepared.set_value(true);
  }
  ctx->Wait();
  return server.Shutdown(Context::WithTimeout(Context::Background(), grace));
}

}  // namespace platform::http

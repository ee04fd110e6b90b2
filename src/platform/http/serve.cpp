#include "platform/http/serve.h"

#include "platform/http/server.h"

namespace platform::http {
namespace {

void writeJSONText(ResponseWriter& w, int status, std::string body) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  body.push_back('\n');
  (void)w.Write(body);  // the peer may be gone; nothing to tell it then
}

}  // namespace

void WriteJSON(ResponseWriter& w, int status, const json::Value& value) {
  writeJSONText(w, status, json::Marshal(value));
}

void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& value) {
  writeJSONText(w, status, json::Marshal(value));
}

void WriteJSONError(ResponseWriter& w, int status, const std::string& message) {
  WriteJSON(w, status, json::Value{{"error", message}});
}

Status Listen(const ContextPtr& ctx, const std::string& addr, Handler handler,
              std::chrono::milliseconds grace) {
  ServerConfig config;
  config.addr = addr;
  config.handler = std::move(handler);
  config.read_header_timeout = std::chrono::seconds(10);
  Server server(std::move(config));
  if (auto s = server.Start(); !s) return s;
  ctx->Wait();
  return server.Shutdown(Context::WithTimeout(Context::Background(), grace));
}

}  // namespace platform::http

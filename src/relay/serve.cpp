/*
 * Implements relay/serve.h. Both writeJSON overloads and writeError end in writeJSONText, which
 * sets the header, then the status, then writes the body with a line feed. Listen blocks on ctx
 * between starting the server and shutting it down.
 */
#include "relay/serve.h"

#include "platform/file.h"
#include "platform/filepath.h"
#include "platform/http_server.h"

namespace relay {
namespace {

void writeJSONText(platform::http::ResponseWriter& w, int status, std::string body) {
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // body is taken by value, so the line feed goes onto this copy and not onto the caller's string.
  body.push_back('\n');
  (void)w.Write(body);  // the peer may be gone; nothing to tell it then
}

}  // namespace

void writeJSON(platform::http::ResponseWriter& w, int status, const platform::json::Value& value) {
  writeJSONText(w, status, platform::json::Marshal(value));
}

void writeJSON(platform::http::ResponseWriter& w, int status, const nlohmann::json& value) {
  writeJSONText(w, status, platform::json::Marshal(value));
}

void writeError(platform::http::ResponseWriter& w, int status, const std::string& message) {
  writeJSON(w, status, platform::json::Value{{"error", message}});
}

platform::Status syncPath(const std::string& path) {
  auto file = platform::File::OpenReadWrite(platform::filepath::Clean(path));
  if (!file) return platform::Fail(file.error());
  if (auto s = file->Sync(); !s) return s;
  (void)file->Close();
  // A close failure after a successful Sync is not reported.
  return {};
}

platform::Status Listen(const platform::ContextPtr& ctx, const std::string& addr,
                        platform::http::Handler handler, std::chrono::milliseconds grace) {
  platform::http::ServerConfig config;
  config.addr = addr;
  config.handler = std::move(handler);
  config.read_header_timeout = std::chrono::seconds(10);
  platform::http::Server server(std::move(config));
  if (auto s = server.Start(); !s) return s;
  ctx->Wait();
  // The deadline is built on Background, not ctx: ctx has already ended here, so a deadline under
  // it would be cancelled at once.
  return server.Shutdown(platform::Context::WithTimeout(platform::Context::Background(), grace));
}

}  // namespace relay

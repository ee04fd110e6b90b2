/*
 * Builds JSON answers on a ResponseWriter and runs servers until a context ends. Listen wraps the
 * handler so each request blocks on a shared future until prepare has run, starts the server, then
 * waits for the context and shuts down with a fresh grace deadline. ListenWithQUIC starts the TCP
 * server first and gives the HTTP/3 server the TCP server's port. It serves each on its own
 * thread, and Results collects both outcomes so the caller wakes on the first one or on the
 * context.
 */
#include "platform/http/serve.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/http/server.h"
#include "platform/net/host_port.h"

namespace platform::http {
namespace {

// The line feed is appended before the length is taken, so Content-Length counts it: a body of
// "{}" is sent as 3 bytes. Only with now is the length declared and the answer flushed; otherwise
// the writer chooses the framing.
void writeJSONText(ResponseWriter& w, int status, std::string body, bool now = false) {
  w.headers().Set("Content-Type", "application/json");
  body.push_back('\n');
  if (now) w.headers().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  // The peer may be gone; nothing to tell it then.
  if (w.Write(body) && now) (void)w.Flush();
}

// The results of serving tasks, with room for every one of them so that a
// task that ends after nobody waits any more never blocks.
class Results {
 public:
  void Put(Status s) {
    std::lock_guard lock(mu_);
    results_.push_back(std::move(s));
    cv_.notify_all();
  }
  // The first result, or nullopt once ctx ended first.
  std::optional<Status> Wait(const ContextPtr& ctx) {
    // The context callback notifies under the lock, so a cancellation between the predicate check
    // and the wait cannot be missed; the callback is removed again before returning.
    uint64_t wake = ctx->OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !results_.empty() || ctx->Done(); });
    std::optional<Status> first;
    if (!results_.empty()) first = results_.front();
    lock.unlock();
    ctx->RemoveAction(wake);
    return first;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Status> results_;
};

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
    // Each request calls ready.get(), which blocks its thread until set_value; false lets the
    // request end without an answer from inner.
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
  // Blocks until ctx ends; Shutdown then gets a new deadline of grace from now on a background
  // context, because ctx has already ended.
  ctx->Wait();
  return server.Shutdown(Context::WithTimeout(Context::Background(), grace));
}

Status ListenWithQUIC(const ContextPtr& ctx, ServerConfig config, h3::ServerConfig quic,
                      std::chrono::milliseconds grace) {
  Server tcp(std::move(config));
  if (auto s = tcp.Start(); !s) return s;
  auto hp = net::SplitHostPort(quic.addr);
  if (!hp) return Fail(hp.error());
  // Only the host of quic.addr is kept: the port is always the TCP server's. For example, a config
  // asking for port 0 that bound 43121 gives the HTTP/3 server host:43121.
  quic.addr = net::JoinHostPort(hp->host, std::to_string(tcp.Port()));
  h3::Server udp(std::move(quic));
  if (auto s = udp.Start(); !s) return s;
  auto results = std::make_shared<Results>();
  // Each task holds results by shared_ptr and reports its Serve result there; jthread joins both
  // tasks when this function returns.
  std::jthread tcp_task([&tcp, results] { results->Put(tcp.Serve()); });
  std::jthread udp_task([&udp, results] { results->Put(udp.Serve()); });
  std::optional<Status> first = results->Wait(ctx);
  Status result;
  if (first) {
    tcp.Close();
    udp.Close();
    // A server ended by Close reports ServerClosedError, which is not a failure here; any other
    // error, compared by message, is returned.
    if (!*first && first->error().message() != ServerClosedError().message()) result = *first;
    return result;
  }
  result = tcp.Shutdown(Context::WithTimeout(Context::Background(), grace));
  udp.Close();
  return result;
}

}  // namespace platform::http

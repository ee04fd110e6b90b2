// What the listener and the connections of one HTTP server share. Internal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/base/context.h"
#include "platform/base/worker_pool.h"
#include "platform/http/server.h"

namespace platform::http {

class Connection;

struct ServerCore {
  explicit ServerCore(ServerConfig c);

  Status Start();
  void DoAccept();
  void BeginStop();
  Status Shutdown(const ContextPtr& ctx);
  void Close();
  void Stop();  // joins the I/O threads

  // The registry of live connections; thread-safe.
  void Register(const std::shared_ptr<Connection>& conn);
  void Unregister(Connection* conn);
  template <class F>
  void ForEachConn(F fn) {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(mu);
      for (auto& [p, weak] : conns) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) fn(*c);
  }

  // Runs the configured handler (404 without one).
  void RunHandler(Request& req, ResponseWriter& w);

  ServerConfig config;
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  bool started = false;
  bool stopping = false;
  bool acceptor_closed = false;
  std::atomic<bool> shutting{false};
  std::string bound_addr;
  int bound_port = 0;
  ContextPtr base_ctx = Context::WithCancel(Context::Background());
  WorkerPool workers;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer accept_retry;
  std::chrono::milliseconds retry_delay{0};
  std::optional<boost::asio::ssl::context> tls;
  std::vector<std::thread> threads;
};

}  // namespace platform::http

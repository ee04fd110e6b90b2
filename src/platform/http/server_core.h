// What the listener and the connections of one HTTP server share. Internal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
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

// A connection as the server's registry sees it, whatever protocol it
// speaks. Both calls may come from any thread and return at once.
class ServedConnection {
 public:
  virtual ~ServedConnection() = default;
  // Closes the connection when no request is in progress on it; while the
  // server shuts down, also tells the peer to start no new request.
  virtual void CloseIfIdle() = 0;
  // Drops the connection and every request on it.
  virtual void ForceClose() = 0;
};

// Where a server listens: "host:port" resolved. An empty host means every
// interface (IPv6 and IPv4 together: dual_stack), a name its first IPv4
// address if any.
struct ListenAddress {
  boost::asio::ip::address ip;
  uint16_t port = 0;
  bool dual_stack = false;
};
// network ("tcp", "udp") names the listener in errors: "listen tcp: lookup
// example.invalid: no such host".
Result<ListenAddress> ResolveListenAddress(boost::asio::io_context& io, const std::string& addr,
                                           std::string_view network);
// "ip:port", an IPv4 address mapped into IPv6 shown as IPv4.
std::string AddressText(boost::asio::ip::address addr, uint16_t port);

// A request head up to this size is never refused for the sake of the
// server-wide budget of unfinished heads.
inline constexpr size_t kSmallHead = 8 << 10;

struct ServerCore {
  explicit ServerCore(ServerConfig c);

  Status Start();
  void DoAccept();
  void BeginStop();
  Status Shutdown(const ContextPtr& ctx);
  void Close();
  void Stop();  // joins the I/O threads

  // The registry of live connections, in the order they went idle;
  // thread-safe. A registered connection starts out idle.
  void Register(const std::shared_ptr<ServedConnection>& conn);
  void Unregister(ServedConnection* conn);
  void MarkIdle(ServedConnection* conn);
  void MarkBusy(ServedConnection* conn);
  // Closes up to n of the connections idle the longest (if still idle by
  // then); returns how many were asked to close.
  size_t EvictIdle(size_t n);
  template <class F>
  void ForEachConn(F fn) {
    std::vector<std::shared_ptr<ServedConnection>> live;
    {
      std::lock_guard lock(mu);
      for (auto& [p, entry] : conns) {
        if (auto c = entry.conn.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) fn(*c);
  }
  ServerStats Stats();

  // The budget of unfinished request heads (config.max_header_bytes_total):
  // charges a head that now needs size bytes, *charged holding what it was
  // charged so far; false, and nothing charged, when a head past kSmallHead
  // would overdraw the budget. Thread-safe.
  bool ChargeHeader(size_t* charged, size_t size);
  void ReleaseHeader(size_t* charged);

  // Runs the configured handler (404 without one).
  void RunHandler(Request& req, ResponseWriter& w);

  // Accept failures; out of descriptors closes an idle connection first.
  void OnAcceptError(const boost::system::error_code& ec);
  void RetryAcceptAfter(std::chrono::milliseconds delay);
  // After a connection's socket closed: an accept loop that ran out of
  // descriptors tries again now.
  void ResumeAccept();

  struct Entry {
    std::weak_ptr<ServedConnection> conn;
    bool idle = false;
    std::list<ServedConnection*>::iterator idle_pos;
  };

  ServerConfig config;
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<ServedConnection*, Entry> conns;
  std::list<ServedConnection*> idle;  // longest idle first
  size_t connection_limit = 0;  // see ServerConfig::max_connections
  std::atomic<bool> accept_paused{false};
  // Counters behind Stats().
  std::atomic<size_t> awaiting_body{0};
  std::atomic<size_t> handlers{0};
  std::atomic<size_t> read_buffer_bytes{0};
  std::atomic<size_t> header_bytes{0};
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

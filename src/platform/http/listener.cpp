// The listening side of the server: binding, the accept loop, the registry
// of connections, shutdown and close.
#include <algorithm>
#include <limits>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/base/strings.h"
#include "platform/http/connection.h"
#include "platform/http/server_core.h"
#include "platform/http/tls.h"
#include "platform/net/host_port.h"
#include "platform/os/process_limits.h"
#include "platform/os/socket.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;

std::string EndpointText(const tcp::endpoint& ep) {
  return AddressText(ep.address(), ep.port());
}

}  // namespace

std::string AddressText(asio::ip::address addr, uint16_t port) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return net::JoinHostPort(addr.to_string(), std::to_string(port));
}

Result<ListenAddress> ResolveListenAddress(asio::io_context& io, const std::string& addr,
                                           std::string_view network) {
  const std::string prefix = "listen " + std::string(network);
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(hp.error().Wrap(prefix));
  auto port = ParseInt64(hp->port);
  // The port must be a number from 0 to 65535. Port 0 leaves the choice to the system, and Start
  // reads the real port back from the bound socket.
  if (!port || *port < 0 || *port > 65535) {
    return Fail(prefix + ": lookup " + std::string(network) + "/" + hp->port + ": unknown port",
                ErrorKind::kInvalid);
  }
  // An empty host, as in ":8080", means every interface and marks the address dual_stack.
  ListenAddress out{{}, static_cast<uint16_t>(*port), hp->host.empty()};
  if (hp->host.empty()) {
    out.ip = asio::ip::address_v6::any();
    return out;
  }
  error_code ec;
  out.ip = asio::ip::make_address(hp->host, ec);
  // A literal address is used as it is, without a lookup.
  if (!ec) return out;
  tcp::resolver resolver(io);
  auto results = resolver.resolve(hp->host, hp->port, ec);
  if (ec || results.empty()) {
    return Fail(prefix + ": lookup " + hp->host + ": no such host", ErrorKind::kNotFound);
  }
  out.ip = results.begin()->endpoint().address();
  // Among resolved addresses the first IPv4 one is preferred; the first result is kept only when
  // none is IPv4.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      out.ip = r.endpoint().address();
      break;
    }
  }
  return out;
}

// The work guard keeps io.run from returning while nothing is queued, so the I/O threads stay up
// until Stop. The acceptor runs on a strand, and the retry timer shares its executor. So accept
// completions, retries and the close posted by BeginStop never run at the same time.
ServerCore::ServerCore(ServerConfig c)
    : config(std::move(c)),
      workers(config.max_handlers),
      work(asio::make_work_guard(io)),
      acceptor(asio::make_strand(io)),
      accept_retry(acceptor.get_executor()) {}

void ServerCore::Register(const std::shared_ptr<ServedConnection>& conn) {
  std::lock_guard lock(mu);
  // A new connection starts idle at the back of the idle list. The back holds the connection idled
  // most recently, the front the one idle longest.
  Entry& e = conns[conn.get()];
  e.conn = conn;
  e.idle = true;
  // idle_pos is kept so that Unregister and MarkBusy can remove the entry without searching the
  // list.
  e.idle_pos = idle.insert(idle.end(), conn.get());
}

void ServerCore::Unregister(ServedConnection* conn) {
  std::lock_guard lock(mu);
  auto it = conns.find(conn);
  if (it != conns.end()) {
    if (it->second.idle) idle.erase(it->second.idle_pos);
    conns.erase(it);
  }
  // Shutdown waits on cv for conns to become empty.
  cv.notify_all();
}

void ServerCore::MarkIdle(ServedConnection* conn) {
  std::lock_guard lock(mu);
  auto it = conns.find(conn);
  // Unknown or already idle connections are left alone, so repeated calls add no duplicate list
  // entries.
  if (it == conns.end() || it->second.idle) return;
  it->second.idle = true;
  it->second.idle_pos = idle.insert(idle.end(), conn);
}

void ServerCore::MarkBusy(ServedConnection* conn) {
  std::lock_guard lock(mu);
  auto it = conns.find(conn);
  if (it == conns.end() || !it->second.idle) return;
  it->second.idle = false;
  idle.erase(it->second.idle_pos);
}

size_t ServerCore::EvictIdle(size_t n) {
  std::vector<std::shared_ptr<ServedConnection>> victims;
  {
    std::lock_guard lock(mu);
    // Chosen ones leave the idle list at once: a connection on its way out
    // must not be chosen again in place of the next longest idle.
    while (!idle.empty() && victims.size() < n) {
      // Register, MarkIdle, MarkBusy and Unregister keep idle and conns in step, so operator[]
      // finds an existing entry here.
      Entry& e = conns[idle.front()];
      idle.pop_front();
      e.idle = false;
      // A connection whose weak pointer has expired leaves the list but is not counted, so the
      // result counts only connections told to close.
      if (auto c = e.conn.lock()) victims.push_back(std::move(c));
    }
  }
  // CloseIfIdle runs after mu is released, so the lock is not held while connections close.
  for (auto& c : victims) c->CloseIfIdle();
  return victims.size();
}

ServerStats ServerCore::Stats() {
  ServerStats s;
  {
    std::lock_guard lock(mu);
    s.connections = conns.size();
    s.idle_connections = idle.size();
  }
  // The atomic counters are read one by one outside mu, so the snapshot is not taken at a single
  // instant.
  s.awaiting_body = awaiting_body.load();
  s.handlers = handlers.load();
  s.read_buffer_bytes = read_buffer_bytes.load();
  s.header_bytes = header_bytes.load();
  return s;
}

// *charged is what this caller has already added to header_bytes, and only the growth is charged.
// E.g. with charged 1000 and size 3000, 2000 is added. If size exceeds kSmallHead and the total
// passes max_header_bytes_total, the 2000 is taken back and false is returned, with *charged still
// 1000.
bool ServerCore::ChargeHeader(size_t* charged, size_t size) {
  if (size <= *charged) return true;
  size_t more = size - *charged;
  size_t total = header_bytes.fetch_add(more) + more;
  // A head no larger than kSmallHead is always accepted, even when the total is over the limit.
  if (size > kSmallHead && total > config.max_header_bytes_total) {
    header_bytes -= more;
    return false;
  }
  *charged = size;
  return true;
}

void ServerCore::ReleaseHeader(size_t* charged) {
  // Releases exactly what was charged through the same *charged. Zeroing it makes a second release
  // subtract nothing.
  header_bytes -= *charged;
  *charged = 0;
}

void ServerCore::RunHandler(Request& req, ResponseWriter& w) {
  if (config.handler) {
    config.handler(w, req);
  } else {
    // With no handler configured, every request gets a 404.
    WriteError(w, "404 page not found", 404);
  }
}

namespace {

// Opens, binds and listens; the error names the step that failed.
Status OpenAcceptor(tcp::acceptor& acceptor, tcp::endpoint ep, bool dual_stack,
                           const std::string& addr) {
  std::string prefix = "listen tcp " + addr + ": ";
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  // Only the dual-stack case, an empty host, retries. Without IPv6 it falls back to all IPv4
  // interfaces on the same port.
  if (ec && dual_stack) {  // no IPv6 here: all IPv4 interfaces then
    ep = tcp::endpoint(tcp::v4(), ep.port());
    dual_stack = false;
    ec.clear();
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return Fail(SocketError(ec).Wrap(prefix + "socket"));
  // Clearing v6_only lets the IPv6 wildcard socket take IPv4 clients as well.
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  os::ClaimListeningPort(static_cast<os::NativeSocket>(acceptor.native_handle()));
  acceptor.bind(ep, ec);
  if (ec) {
    // The socket is closed on a failed bind or listen, so the acceptor is not left open after
    // Start fails.
    acceptor.close();
    return Fail(SocketError(ec).Wrap(prefix + "bind"));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return Fail(SocketError(ec).Wrap(prefix + "listen"));
  }
  return {};
}

}  // namespace

Status ServerCore::Start() {
  std::lock_guard lock(mu);
  // Repeated calls return success and do nothing. After BeginStop the server cannot start.
  if (started) return {};
  if (stopping) return Fail(ServerClosedError());
  os::RaiseOpenFileLimit();
  connection_limit = config.max_connections;
  // With max_connections 0, the limit keeps back an eighth of the open file limit, at least 32
  // descriptors. E.g. 1024 files gives 1024 - 128 = 896, and 100 files gives 100 - 32 = 68. A
  // reported limit of 0 means no limit.
  if (connection_limit == 0) {
    size_t files = os::OpenFileLimit();
    connection_limit = files - std::min(files, std::max<size_t>(32, files / 8));
    if (files == 0) connection_limit = std::numeric_limits<size_t>::max();
  }
  auto listen = ResolveListenAddress(io, config.addr, "tcp");
  if (!listen) return Fail(listen.error());
  bool dual_stack = listen->dual_stack;
  tcp::endpoint ep(listen->ip, listen->port);
  if (auto s = OpenAcceptor(acceptor, ep, dual_stack, config.addr); !s) return s;
  error_code nb;
  acceptor.non_blocking(true, nb);  // asking whether a client waits must not block
  if (!config.tls_cert_file.empty() || !config.tls_key_file.empty()) {
    // The TLS files load only after the socket is bound, so a bad certificate closes the acceptor
    // again before returning.
    auto ctx = LoadServerTLS(config.tls_cert_file, config.tls_key_file);
    if (!ctx) {
      acceptor.close();
      return Fail(ctx.error());
    }
    tls.emplace(std::move(*ctx));
  }
  error_code ec;
  auto local = acceptor.local_endpoint(ec);
  bound_addr = EndpointText(local);
  bound_port = local.port();
  // A dual-stack listener is reported as the IPv6 wildcard "::" with the bound port.
  if (local.address().is_v6() && dual_stack) {
    bound_addr = net::JoinHostPort("::", std::to_string(local.port()));
  }
  started = true;
  int n = config.io_threads;
  // The default thread count is the hardware count clamped to 1..4; a reported count of 0 gives 1.
  if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([this] {
      for (;;) {
        try {
          // io.run returns normally only once io is stopped or out of work, and the work guard
          // rules out running out of work until Stop resets it.
          io.run();
          return;
        } catch (...) {
          // A failing completion must not end the I/O thread.
        }
      }
    });
  }
  // The first accept runs on the acceptor's strand, like every later one.
  asio::post(acceptor.get_executor(), [this] { DoAccept(); });
  return {};
}

void ServerCore::DoAccept() {
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket sock) {
    // BeginStop's close aborts the pending accept. Neither case arms another accept, which ends
    // the accept loop.
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      OnAcceptError(ec);
      return;
    }
    // A success resets the backoff, so the next failure waits 5 ms again.
    retry_delay = std::chrono::milliseconds(0);
    error_code opt;
    sock.set_option(tcp::no_delay(true), opt);
    sock.set_option(asio::socket_base::keep_alive(true), opt);
    // opt takes option and endpoint errors; the connection is started even when they fail.
    std::string remote = EndpointText(sock.remote_endpoint(opt));
    StartConnection(*this, std::move(sock), std::move(remote));
    size_t open;
    {
      std::lock_guard lock(mu);
      // conns is read under mu, which guards it in every method that changes it.
      open = conns.size();
    }
    // Keep descriptors for handlers: a full house makes room first.
    if (open > connection_limit) EvictIdle(1);
    // Each completion arms the next accept, so only one accept is pending at a time.
    DoAccept();
  });
}

// Out of descriptors, accept fails whether or not a client waits. With one
// waiting, the connection idle the longest makes room, and the loop tries
// again once a connection's socket has closed; with none, it looks again
// every 50 ms (or at a close). Other failures back off from 5 ms up to a
// second.
void ServerCore::OnAcceptError(const error_code& ec) {
  // Covers running out of descriptors both in this process and in the whole system.
  bool no_descriptors = ec == asio::error::no_descriptors ||
                        ec == boost::system::errc::too_many_files_open_in_system;
  accept_paused = true;  // set first: a close from here on resumes the loop
  if (no_descriptors) {
    error_code waiting;
    // With the acceptor non-blocking, wait comes back at once: no error when a client is queued,
    // an error when none is.
    acceptor.wait(tcp::acceptor::wait_read, waiting);  // does not block: see Start
    // Evicting helps only when a client is waiting for the freed descriptor. The 1 s wait is cut
    // short when ResumeAccept cancels the timer after a socket closes.
    if (!waiting && EvictIdle(1) > 0) {
      RetryAcceptAfter(std::chrono::seconds(1));
    } else {
      RetryAcceptAfter(std::chrono::milliseconds(50));
    }
    return;
  }
  // The backoff starts from 0: clamp gives 5 ms, then 10, 20 and so on up to 640, then 1280
  // clamped to 1000 ms for every later failure.
  retry_delay = std::clamp(retry_delay * 2, std::chrono::milliseconds(5),
                           std::chrono::milliseconds(1000));
  RetryAcceptAfter(retry_delay);
}

// Accepts again after delay, or sooner when ResumeAccept is called.
void ServerCore::RetryAcceptAfter(std::chrono::milliseconds delay) {
  accept_retry.expires_after(delay);
  // The handler also runs when the wait is cancelled, and the error is ignored, so a cancel means
  // retry now.
  accept_retry.async_wait([this](error_code) {
    accept_paused = false;
    // The open check keeps BeginStop's cancel from restarting the loop.
    if (acceptor.is_open()) DoAccept();
  });
}

void ServerCore::ResumeAccept() {
  // exchange lets only one caller per pause post a cancel; calls made while the loop is running do
  // nothing.
  if (!accept_paused.exchange(false)) return;
  // The timer is touched only on the acceptor's strand, where RetryAcceptAfter also runs from
  // accept completions.
  asio::post(acceptor.get_executor(), [this] { accept_retry.cancel(); });
}

void ServerCore::BeginStop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    shutting = true;
    // The notify wakes Serve, which waits for stopping, and Shutdown.
    cv.notify_all();
  }
  // The acceptor is closed on its strand, where the accept handlers use it. acceptor_closed then
  // tells Shutdown that no new connection can arrive.
  asio::post(acceptor.get_executor(), [this] {
    error_code ec;
    acceptor.close(ec);
    accept_retry.cancel();
    std::lock_guard lock(mu);
    acceptor_closed = true;
    cv.notify_all();
  });
}

Status ServerCore::Shutdown(const ContextPtr& ctx) {
  BeginStop();
  // The callback wakes the wait below as soon as ctx ends, instead of after up to 100 ms.
  uint64_t wake = ctx->OnDone([this] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  Status result;
  for (;;) {
    // Idle connections are closed on every pass, since busy ones become idle as their handlers
    // finish.
    ForEachConn([](ServedConnection& c) { c.CloseIfIdle(); });
    std::unique_lock lock(mu);
    // Before Start the I/O threads never run the posted close, so started being false is enough to
    // finish.
    if (conns.empty() && (acceptor_closed || !started)) break;
    if (auto err = ctx->Err()) {
      // When ctx ends first, its error is returned and the remaining connections stay open until
      // Close.
      result = Fail(*err);
      break;
    }
    cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  // The callback is removed before returning, so ctx cannot run it against this server later.
  ctx->RemoveAction(wake);
  return result;
}

void ServerCore::Close() {
  workers.Close();  // from here on no handler starts, so none can outlive the I/O threads
  BeginStop();
  // Cancels base_ctx, then force-closes every connection, whether idle or busy.
  base_ctx->Cancel();
  ForEachConn([](ServedConnection& c) { c.ForceClose(); });
}

void ServerCore::Stop() {
  // Dropping the guard and stopping io lets io.run return in each thread before the join.
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  threads.clear();
}

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() {
  // The order matters. Close stops new handlers and closes sockets, Wait lets running handlers
  // return, and only then are the I/O threads stopped and joined.
  impl_->Close();
  impl_->workers.Wait();  // handlers see their contexts cancelled and sockets closed
  impl_->Stop();
}

Status Server::Start() { return impl_->Start(); }

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_addr;
}

int Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bound_port;
}
ServerStats Server::Stats() const { return impl_->Stats(); }

Status Server::Serve() {
  if (auto s = impl_->Start(); !s) return s;
  std::unique_lock lock(impl_->mu);
  // Serve returns only after a stop begins, and then always with ServerClosedError. A failed Start
  // is returned as it is.
  impl_->cv.wait(lock, [&] { return impl_->stopping; });
  return Fail(ServerClosedError());
}

Status Server::Shutdown(const ContextPtr& ctx) { return impl_->Shutdown(ctx); }

void Server::Close() { impl_->Close(); }

}  // namespace platform::http

// The HTTP/3 server's endpoint: the UDP socket, routing datagrams to their
// connections by connection ID, admitting new connections within the
// limits, sending, and the server's start, shutdown and close.
#include "platform/http/h3/server.h"

#include <cstring>
#include <future>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/h3/server_endpoint.h"
#include "platform/http/h3/server_tls.h"
#include "platform/http/h3/session.h"
#include "platform/http/transport.h"

namespace platform::http::h3 {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Socket buffers asked for: bursts of several connections' windows.
constexpr int kSocketBuffer = 8 << 20;
// Datagrams taken from the socket before other work gets a turn.
constexpr int kReceiveBatch = 64;
// How long Close waits for the I/O thread to tell every peer.
constexpr auto kCloseWait = std::chrono::seconds(2);

http::ServerConfig CoreConfig(const ServerConfig& c) {
  http::ServerConfig core;
  core.addr = c.addr;
  core.handler = c.handler;
  core.max_header_bytes = c.max_header_bytes;
  core.max_handlers = c.max_handlers;
  return core;
}

std::string Key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

os::SocketAddress FromEndpoint(const udp::endpoint& ep) {
  os::SocketAddress a;
  std::memcpy(&a.addr, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

os::SocketAddress FromAddr(const ngtcp2_addr& addr) {
  os::SocketAddress a;
  std::memcpy(&a.addr, addr.addr, addr.addrlen);
  a.len = addr.addrlen;
  return a;
}

// Opens and binds the socket; the error names the step that failed.
Status OpenSocket(udp::socket& socket, udp::endpoint ep, bool dual_stack,
                  const std::string& addr) {
  std::string prefix = "listen udp " + addr + ": ";
  error_code ec;
  socket.open(ep.protocol(), ec);
  if (ec && dual_stack) {  // no IPv6 here: all IPv4 interfaces then
    ep = udp::endpoint(udp::v4(), ep.port());
    dual_stack = false;
    ec.clear();
    socket.open(ep.protocol(), ec);
  }
  if (ec) return Fail(SocketError(ec).Wrap(prefix + "socket"));
  if (dual_stack) socket.set_option(asio::ip::v6_only(false), ec);
  socket.bind(ep, ec);
  if (ec) {
    socket.close();
    return Fail(SocketError(ec).Wrap(prefix + "bind"));
  }
  socket.non_blocking(true, ec);
  return {};
}

}  // namespace

Endpoint::Endpoint(ServerConfig c)
    : config(std::move(c)), core(CoreConfig(config)), socket(core.io), buf_(65536) {}

Status Endpoint::Start() {
  std::lock_guard lock(core.mu);
  if (core.started) return {};
  if (core.stopping) return Fail(ServerClosedError());
  auto loaded = LoadServerCredentials(config.tls_cert_file, config.tls_key_file);
  if (!loaded) return Fail(loaded.error());
  creds = std::move(*loaded);
  auto listen = ResolveListenAddress(core.io, config.addr, "udp");
  if (!listen) return Fail(listen.error());
  udp::endpoint ep(listen->ip, listen->port);
  if (auto s = OpenSocket(socket, ep, listen->dual_stack, config.addr); !s) return s;
  int fd = socket.native_handle();
  os::DatagramBuffers got = os::GrowDatagramBuffers(fd, kSocketBuffer);
  buffers = {got.receive, got.send};
  error_code ec;
  udp::endpoint local = socket.local_endpoint(ec);
  os::ReportDatagramInfo(fd, local.address().is_v6());
  bound = FromEndpoint(local);
  wildcard = local.address().is_unspecified();
  bound_port = local.port();
  bound_addr = http::AddressText(local.address(), local.port());
  if (listen->dual_stack && local.address().is_v6()) {
    bound_addr = "[::]:" + std::to_string(bound_port);
  }
  core.started = true;
  core.threads.emplace_back([this] {
    for (;;) {
      try {
        core.io.run();
        return;
      } catch (...) {
        // A failing completion must not end the I/O thread.
      }
    }
  });
  asio::post(core.io, [this] { Receive(); });
  return {};
}

void Endpoint::Receive() {
  socket.async_wait(udp::socket::wait_read, [this](error_code ec) {
    if (ec || closed) return;
    for (int packets = 0; packets < kReceiveBatch && !closed;) {
      auto d = os::ReceiveDatagram(socket.native_handle(), buf_);
      if (!d || !*d) break;  // nothing waits, or a failure the next wait sees again
      os::ReceivedDatagram one = **d;
      const size_t step = one.segment ? one.segment : one.size;
      for (size_t off = 0; off < (*d)->size && !closed; off += step, ++packets) {
        one.size = std::min(step, (*d)->size - off);
        OnDatagram(one, std::span<const uint8_t>(buf_.data() + off, one.size));
      }
    }
    for (auto& s : batch_) s->AfterDatagrams();
    batch_.clear();
    if (closed) return;
    Receive();
  });
}

// A datagram goes to the connection its destination ID names; an unknown
// ID may open a connection; anything else is dropped without an answer.
void Endpoint::OnDatagram(const os::ReceivedDatagram& d, std::span<const uint8_t> packet) {
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), kConnectionIDLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    SendVersionNegotiation(vc, d);
    return;
  }
  if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  if (auto it = ids_.find(Key(vc.dcid, vc.dcidlen)); it != ids_.end()) {
    Batch(sessions_.at(it->second));
    it->second->OnDatagram(d, LocalAddress(d), packet);
    return;
  }
  if (vc.version != 0) Accept(d, packet);  // long header: perhaps a first Initial
}

void Endpoint::Accept(const os::ReceivedDatagram& d, std::span<const uint8_t> packet) {
  if (core.shutting || closed) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
  // The client sends its Initial again; by then there may be room.
  if (handshakes >= config.max_handshakes) return;
  if (sessions_.size() >= config.max_connections) {
    core.EvictIdle(1);
    return;
  }
  auto s = std::make_shared<Http3Session>(*this, LocalAddress(d), d.from);
  if (!s->Init(hd)) {
    Forget(*s);
    return;
  }
  sessions_[s.get()] = s;
  ++handshakes;
  core.Register(s);
  Batch(s);
  s->OnDatagram(d, LocalAddress(d), packet);
}

void Endpoint::Batch(const std::shared_ptr<Http3Session>& s) {
  if (s->batched) return;
  s->batched = true;
  batch_.push_back(s);
}

// A client that offers only versions we lack learns ours, but only for a
// datagram at least as large as the answer.
void Endpoint::SendVersionNegotiation(const ngtcp2_version_cid& vc,
                                      const os::ReceivedDatagram& d) {
  if (d.size < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
  uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  uint8_t unused = 0;
  FillRandom(&unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n <= 0) return;
  os::SocketAddress from = wildcard ? LocalAddress(d) : os::SocketAddress{};
  (void)os::SendDatagram(socket.native_handle(), {out, static_cast<size_t>(n)}, d.from, from, 0);
}

os::SocketAddress Endpoint::LocalAddress(const os::ReceivedDatagram& d) const {
  if (!wildcard || d.local.len == 0) return bound;
  os::SocketAddress local = d.local;
  uint16_t port = htons(static_cast<uint16_t>(bound_port));
  if (local.addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(local.addr).sin6_port = port;
  } else {
    reinterpret_cast<sockaddr_in&>(local.addr).sin_port = port;
  }
  return local;
}

bool Endpoint::Send(Http3Session& s, const ngtcp2_path& path, uint8_t ecn,
                    std::span<const uint8_t> packet) {
  os::SocketAddress from = wildcard ? FromAddr(path.local) : os::SocketAddress{};
  auto sent = os::SendDatagram(socket.native_handle(), packet, FromAddr(path.remote), from, ecn);
  // A failure other than a full buffer loses the packet, as the network
  // could; QUIC sends again what is lost.
  if (!sent || *sent) return true;
  blocked_.push_back(s.weak_from_this());
  WaitWritable();
  return false;
}

void Endpoint::WaitWritable() {
  if (waiting_writable_) return;
  waiting_writable_ = true;
  socket.async_wait(udp::socket::wait_write, [this](error_code ec) {
    waiting_writable_ = false;
    if (ec || closed) return;
    auto waiting = std::move(blocked_);
    blocked_.clear();
    for (auto& w : waiting) {
      if (auto s = w.lock()) s->ResumeSending();
    }
  });
}

void Endpoint::AddConnectionID(const ngtcp2_cid& cid, Http3Session& s) {
  std::string key = Key(cid.data, cid.datalen);
  ids_[key] = &s;
  s.ids().push_back(std::move(key));
}

void Endpoint::RemoveConnectionID(const ngtcp2_cid& cid, Http3Session& s) {
  std::string key = Key(cid.data, cid.datalen);
  if (auto it = ids_.find(key); it != ids_.end() && it->second == &s) ids_.erase(it);
  std::erase(s.ids(), key);
}

void Endpoint::Forget(Http3Session& s) {
  for (const auto& key : s.ids()) {
    if (auto it = ids_.find(key); it != ids_.end() && it->second == &s) ids_.erase(it);
  }
  s.ids().clear();
  sessions_.erase(&s);
}

void Endpoint::Close() {
  core.BeginStop();
  core.workers.Close();  // from here on no handler starts
  core.base_ctx->Cancel();
  {
    std::lock_guard lock(core.mu);
    if (!core.started || core.threads.empty()) return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::post(core.io, [this, done] {
    CloseOnLoop();
    done->set_value();
  });
  (void)finished.wait_for(kCloseWait);
}

void Endpoint::CloseOnLoop() {
  if (closed) return;
  closed = true;
  std::vector<std::shared_ptr<Http3Session>> all;
  for (auto& [p, s] : sessions_) all.push_back(s);
  for (auto& s : all) s->CloseForServer();
  blocked_.clear();
  error_code ec;
  socket.close(ec);
}

void Endpoint::Join() { core.Stop(); }

// --- the server ---

struct Server::Impl : Endpoint {
  using Endpoint::Endpoint;
};

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Server::~Server() {
  impl_->Close();
  impl_->core.workers.Wait();  // handlers see their contexts cancelled
  impl_->Join();
}

Status Server::Start() { return impl_->Start(); }

std::string Server::Addr() const {
  std::lock_guard lock(impl_->core.mu);
  return impl_->bound_addr;
}

int Server::Port() const {
  std::lock_guard lock(impl_->core.mu);
  return impl_->bound_port;
}

SocketBuffers Server::Buffers() const {
  std::lock_guard lock(impl_->core.mu);
  return impl_->buffers;
}

ServerStats Server::Stats() const { return impl_->core.Stats(); }

Status Server::Serve() {
  if (auto s = impl_->Start(); !s) return s;
  std::unique_lock lock(impl_->core.mu);
  impl_->core.cv.wait(lock, [&] { return impl_->core.stopping; });
  return Fail(ServerClosedError());
}

Status Server::Shutdown(const ContextPtr& ctx) {
  Status result = impl_->core.Shutdown(ctx);
  impl_->Close();
  return result;
}

void Server::Close() { impl_->Close(); }

}  // namespace platform::http::h3

// The life of a QUIC connection: making it, packets in and out, the timer,
// graceful and abrupt closes, the closing and draining periods.
#include "platform/http/h3/session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/h3/server_endpoint.h"
#include "platform/http/h3/server_tls.h"

namespace platform::http::h3 {
namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// The largest packet this side writes (before path MTU discovery says more).
constexpr size_t kMaxPacket = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
// Bytes written in one go before the pacing timer gets a say.
constexpr size_t kSendBurst = 64 << 10;
// The peer's control and QPACK streams, and the window each of them gets:
// nghttp3 consumes what arrives on them at once.
constexpr uint64_t kUniStreams = 3;
constexpr uint64_t kUniWindow = 64 << 10;
// How often a closed connection answers the peer's packets with its
// CONNECTION_CLOSE again.
constexpr size_t kMaxCloseResends = 8;

std::string RemoteText(const os::SocketAddress& remote) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &remote.addr, remote.len);
  ep.resize(remote.len);
  return http::AddressText(ep.address(), ep.port());
}

ngtcp2_addr Addr(os::SocketAddress& a) {
  return {reinterpret_cast<ngtcp2_sockaddr*>(&a.addr), a.len};
}

}  // namespace

Http3Session::Http3Session(Endpoint& ep, const os::SocketAddress& local,
                           const os::SocketAddress& remote)
    : ep_(ep), srv_(ep.core), remote_(RemoteText(remote)), timer_(ep.core.io) {
  ngtcp2_path_storage_init(&path_, local.get(), local.len, remote.get(), remote.len, nullptr);
  ngtcp2_path_storage_zero(&pending_path_);
}

Http3Session::~Http3Session() {
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
}

const ServerConfig& Http3Session::Config() const { return ep_.config; }

Status Http3Session::Init(const ngtcp2_pkt_hd& hd) {
  ngtcp2_callbacks callbacks = CryptoCallbacks(Side::kServer);
  SetServerCallbacks(callbacks);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(Config().handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_remote = Config().stream_window;
  params.initial_max_stream_data_uni = kUniWindow;
  params.initial_max_data = Config().connection_window;
  params.initial_max_streams_bidi = Config().max_streams;
  params.initial_max_streams_uni = kUniStreams;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(Config().idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  FillRandom(params.stateless_reset_token, sizeof params.stateless_reset_token);
  ngtcp2_cid scid = RandomConnectionID();
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_.path, hd.version, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return Fail(QuicError(rv));
  }
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Http3Session*>(ref->user_data)->conn_;
  };
  conn_ref_.user_data = this;
  auto tls = NewServerTlsSession(ep_.creds, &conn_ref_);
  if (!tls) return Fail(tls.error());
  tls_ = std::move(*tls);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  ep_.AddConnectionID(scid, *this);
  ep_.AddConnectionID(hd.dcid, *this);
  srv_.Register(Self());
  registered_ = true;
  return {};
}

// --- packets in and out ---

void Http3Session::OnDatagram(const os::ReceivedDatagram& d, const os::SocketAddress& local,
                              std::span<const uint8_t> packet) {
  auto self = Self();
  if (state_ == State::kClosing && close_resends_ < kMaxCloseResends && !send_blocked_) {
    ++close_resends_;
    (void)ep_.Send(*this, path_.path, 0, {reinterpret_cast<const uint8_t*>(close_packet_.data()),
                                         close_packet_.size()});
  }
  if (state_ != State::kOpen) return;
  os::SocketAddress here = local, there = d.from;
  ngtcp2_path path{Addr(here), Addr(there), nullptr};
  ngtcp2_pkt_info pi{d.ecn};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, packet.data(), packet.size(), Now());
  if (rv != 0) OnReadError(rv);
}

void Http3Session::AfterDatagrams() {
  batched = false;
  for (auto& st : to_wake_) {
    st->wake_pending = false;
    st->cv.notify_all();
  }
  to_wake_.clear();
  WriteStreams();
}

void Http3Session::OnReadError(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:  // the peer closed the connection
      EnterLinger(State::kDraining);
      return;
    case NGTCP2_ERR_RETRY:
    case NGTCP2_ERR_DROP_CONN:
      End();
      return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      CloseWith(error);
      return;
    }
    default:
      CloseWithLibError(rv);
  }
}

// Writes packets while the connection has something to send, up to one
// burst; the pacing timer brings the rest.
void Http3Session::WriteStreams() {
  if (state_ != State::kOpen || send_blocked_) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = Now();
  size_t budget = std::max<size_t>(kMaxPacket,
                                   std::min(kSendBurst, ngtcp2_conn_get_send_quantum(conn_)));
  for (size_t sent = 0; sent < budget;) {
    ngtcp2_ssize n = WritePacket(ps, pi, ts);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (state_ != State::kOpen) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  Rearm();
}

// One packet, with as much stream data as fits: its size, 0 when there is
// nothing to send now, negative when the connection failed or the socket is
// full.
ngtcp2_ssize Http3Session::WritePacket(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi,
                                       ngtcp2_tstamp ts) {
  uint8_t buf[kMaxPacket];
  size_t size = std::min(kMaxPacket, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  for (;;) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize count = 0;
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, std::size(vec));
      if (count < 0) {
        CloseWithAppError(nghttp3_err_infer_quic_app_error_code(static_cast<int>(count)));
        return -1;
      }
    }
    ngtcp2_ssize datalen = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, size, &datalen, flags,
                                               stream_id, reinterpret_cast<const ngtcp2_vec*>(vec),
                                               static_cast<size_t>(count), ts);
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      nghttp3_conn_block_stream(h3_, stream_id);
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
      nghttp3_conn_shutdown_stream_write(h3_, stream_id);
      continue;
    }
    if (n < 0 && n != NGTCP2_ERR_WRITE_MORE) {
      CloseWithLibError(static_cast<int>(n));
      return -1;
    }
    if (datalen >= 0 && stream_id >= 0 &&
        nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(datalen)) != 0) {
      CloseWithAppError(NGHTTP3_H3_INTERNAL_ERROR);
      return -1;
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n == 0) return 0;
    if (!SendPacket(ps.path, pi.ecn, {buf, static_cast<size_t>(n)})) return -1;
    return n;
  }
}

// False when the socket is full: the packet waits and writing stops until
// the endpoint resumes this connection.
bool Http3Session::SendPacket(const ngtcp2_path& path, uint8_t ecn,
                              std::span<const uint8_t> packet) {
  if (ep_.Send(*this, path, ecn, packet)) return true;
  pending_.assign(reinterpret_cast<const char*>(packet.data()), packet.size());
  ngtcp2_path_copy(&pending_path_.path, &path);
  pending_ecn_ = ecn;
  send_blocked_ = true;
  return false;
}

void Http3Session::ResumeSending() {
  auto self = Self();
  send_blocked_ = false;
  if (state_ != State::kOpen) return;
  if (!pending_.empty()) {
    std::span<const uint8_t> packet(reinterpret_cast<const uint8_t*>(pending_.data()),
                                    pending_.size());
    if (!ep_.Send(*this, pending_path_.path, pending_ecn_, packet)) {
      send_blocked_ = true;
      return;
    }
    pending_.clear();
  }
  WriteStreams();
}

// --- closing ---

void Http3Session::CloseWithLibError(int liberr) {
  ngtcp2_connection_close_error error;
  if (app_error_ != 0) {
    ngtcp2_connection_close_error_set_application_error(&error, app_error_, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  }
  CloseWith(error);
}

void Http3Session::CloseWithAppError(uint64_t code) {
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
  CloseWith(error);
}

// Sends CONNECTION_CLOSE and keeps the connection for the closing period,
// answering the peer's packets with it again.
void Http3Session::CloseWith(const ngtcp2_connection_close_error& error) {
  if (state_ != State::kOpen) return;
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
    End();
    return;
  }
  uint8_t buf[kMaxPacket];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &error, Now());
  if (n <= 0) {
    End();
    return;
  }
  close_packet_.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  ngtcp2_path_copy(&path_.path, &ps.path);
  (void)ep_.Send(*this, ps.path, pi.ecn, {buf, static_cast<size_t>(n)});
  EnterLinger(State::kClosing);
}

void Http3Session::CloseForServer() {
  auto self = Self();
  if (state_ == State::kOpen) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(&error, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    CloseWith(error);
  }
  End();
}

// The connection is over for its requests; it stays for three probe
// time-outs to absorb (draining) or answer (closing) the peer's last
// packets.
void Http3Session::EnterLinger(State state) {
  state_ = state;
  DropStreams();
  linger_until_ = SteadyClock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
  Rearm();
}

void Http3Session::End() {
  if (state_ == State::kEnded) return;
  auto self = Self();
  state_ = State::kEnded;
  DropStreams();
  ++timer_gen_;
  timer_.cancel();
  if (counted_handshake_) {
    counted_handshake_ = false;
    ep_.HandshakeEnded();
  }
  ep_.Forget(*this);
  // The server waits for running handlers through the registry.
  if (registered_ && live_handlers_ == 0) {
    registered_ = false;
    srv_.Unregister(this);
  }
}

void Http3Session::DropStreams() {
  std::vector<std::shared_ptr<Http3Stream>> open;
  for (auto& [id, st] : streams_) open.push_back(st);
  streams_.clear();
  for (auto& st : open) DropStream(*st, /*cancel=*/true);
  UpdateIdle();
}

// Closes once a connection told to start no new request has none left.
void Http3Session::MaybeClose() {
  if (state_ != State::kOpen || !goaway_sent_) return;
  if (streams_.empty() && live_handlers_ == 0) CloseWithAppError(NGHTTP3_H3_NO_ERROR);
}

// Tells the server's registry whether a request is in progress here.
void Http3Session::UpdateIdle() {
  bool idle = streams_.empty() && live_handlers_ == 0;
  if (state_ == State::kEnded || idle == idle_) return;
  idle_ = idle;
  if (idle) {
    srv_.MarkIdle(this);
  } else {
    srv_.MarkBusy(this);
  }
}

// --- any thread ---

void Http3Session::CloseIfIdle() {
  asio::post(srv_.io, [self = Self()] {
    if (self->state_ != State::kOpen) return;
    if (!self->srv_.shutting.load()) {
      if (self->idle_) self->CloseWithAppError(NGHTTP3_H3_NO_ERROR);
      return;
    }
    // Requests the peer opened so far are served; later ones are refused,
    // and the connection closes once the served ones are done.
    if (!self->goaway_sent_) {
      self->goaway_sent_ = true;
      if (self->h3_) (void)nghttp3_conn_shutdown(self->h3_);
    }
    self->MaybeClose();
    self->WriteStreams();
  });
}

void Http3Session::ForceClose() {
  asio::post(srv_.io, [self = Self()] { self->CloseWithAppError(NGHTTP3_H3_NO_ERROR); });
}

// --- the timer: the earliest of ngtcp2's expiry and the streams' deadlines ---

void Http3Session::Rearm() {
  if (state_ == State::kEnded) return;
  SteadyTime at = Http3Stream::kNever;
  if (state_ == State::kOpen) {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry != UINT64_MAX) at = ToTimePoint(expiry);
    for (auto& [id, st] : streams_) at = std::min(at, st->NextDeadline());
  } else {
    at = linger_until_;
  }
  if (at == timer_at_) return;
  timer_at_ = at;
  uint64_t gen = ++timer_gen_;
  if (at == Http3Stream::kNever) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(at);
  timer_.async_wait([self = Self(), gen](error_code ec) {
    if (ec || gen != self->timer_gen_) return;
    self->timer_at_ = Http3Stream::kNever;
    self->OnTimer();
  });
}

void Http3Session::OnTimer() {
  auto now = SteadyClock::now();
  if (state_ != State::kOpen) {
    if (now >= linger_until_) {
      End();
    } else {
      Rearm();
    }
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    End();  // the peer is gone: nothing is sent
    return;
  }
  if (rv != 0) {
    CloseWithLibError(rv);
    return;
  }
  StreamTimers(now);
  WriteStreams();
}

}  // namespace platform::http::h3

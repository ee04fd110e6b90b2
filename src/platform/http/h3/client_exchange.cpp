/*
 * Runs one HTTP/3 request on a QUIC connection of its own. Run opens the UDP socket, the ngtcp2
 * client connection and its TLS session. Loop then waits on the socket, the context's wakeup and
 * ngtcp2's expiry, and alternates Receive or Expire with Flush. SetupHttp starts the HTTP/3
 * session from a callback once 1-RTT keys exist, and SubmitRequest opens the request stream when
 * the server allows one. Callbacks leave their first failure in failure_, which the error helpers
 * prefer, and close_error_ collects what CONNECTION_CLOSE tells the peer. Conclude picks a plain
 * close or a cancellation and builds the caller's result.
 */
#include "platform/http/h3/client_exchange.h"

namespace platform::http::h3 {
namespace {

// Flow-control windows offered to the server: answers are small, and the
// server opens only its control and QPACK streams.
constexpr uint64_t kStreamWindow = 256 * 1024;
constexpr uint64_t kConnectionWindow = 1024 * 1024;
// Datagrams read in one go before timers get their turn.
constexpr int kReadBurst = 64;
// The buffer holds one received datagram, or a batch of outgoing packets of at most kSendBatch
// bytes.
constexpr size_t kDatagramBuffer = 64 * 1024;
// Packets sent in one call at most, in bytes: the system's limit for a
// datagram split into segments, less room for its headers.
constexpr size_t kSendBatch = 63 * 1024;

// ngtcp2 takes its durations in nanoseconds.
ngtcp2_duration Nanos(HttpDuration d) {
  return static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

Exchange::Exchange(const Http3Options& options, Credentials creds, const HttpRequest& request,
                   net::URL url, const os::SocketAddress& peer)
    : options_(options),
      creds_(std::move(creds)),
      request_(request),
      url_(std::move(url)),
      host_(url_.host),
      peer_(peer),
      body_(request),
      answer_(options.max_response_header_bytes, request.max_response_body),
      buffer_(kDatagramBuffer) {
  // close_error_ starts as H3_NO_ERROR, so a plain Close reports a clean end. ConnectionError,
  // HttpError and Cancel overwrite it.
  ngtcp2_connection_close_error_set_application_error(&close_error_, NGHTTP3_H3_NO_ERROR, nullptr,
                                                      0);
}

Exchange::~Exchange() {
  // The nghttp3 session goes first, and then the QUIC connection.
  if (h3_) nghttp3_conn_del(h3_);
  if (conn_) ngtcp2_conn_del(conn_);
}

Result<HttpResponse> Exchange::Run(const ContextPtr& ctx) {
  if (auto err = ctx->Err()) return Fail(*err);
  if (auto st = Open(); !st) return Fail(st.error());
  auto wakeup = os::Wakeup::New();
  if (!wakeup) return Fail(wakeup.error());
  // Without this action, a cancelled ctx would only be noticed at the next socket event or timer.
  // The action is removed before Conclude.
  uint64_t action = ctx->OnDone([w = *wakeup] { w->Wake(); });
  Status st = Loop(ctx, **wakeup);
  ctx->RemoveAction(action);
  return Conclude(ctx, st);
}

bool Exchange::Unreachable() const {
  if (!socket_) return true;
  // The socket never connected, or the peer refused while no request stream was open and no body
  // byte had been sent.
  return socket_->refused() && stream_id_ < 0 && body_.source().sent() == 0;
}

// The UDP socket, the QUIC connection and its TLS session.
Status Exchange::Open() {
  auto sock = os::ConnectedDatagram::Connect(peer_);
  if (!sock) return Fail(sock.error());
  socket_ = std::move(*sock);
  const os::SocketAddress& local = socket_->local();
  ngtcp2_path_storage_init(&path_, local.get(), local.len, peer_.get(), peer_.len, nullptr);
  conn_ref_ = ngtcp2_crypto_conn_ref{GetConn, this};

  ngtcp2_callbacks callbacks = CryptoCallbacks(Side::kClient);
  SetCallbacks(callbacks);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = Now();
  settings.handshake_timeout = Nanos(options_.handshake_timeout);
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  // The server may open no bidirectional streams. The three unidirectional ones are its control
  // stream and its two QPACK streams.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = Nanos(options_.idle_timeout);

  ngtcp2_cid dcid = RandomConnectionID();
  ngtcp2_cid scid = RandomConnectionID();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_.path, NGTCP2_PROTO_VER_V1,
                                  &callbacks, &settings, &params, nullptr, this);
  // conn_ is reset so the destructor does not delete a connection that was never made.
  if (rv != 0) {
    conn_ = nullptr;
    return Fail(QuicError(rv));
  }
  auto tls = NewClientTlsSession(creds_, host_, &conn_ref_);
  if (!tls) return Fail(tls.error());
  tls_ = std::move(*tls);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.get());
  // Keep-alive probes go out at a third of the idle time-out. For example, an idle time-out of
  // 60000 gives 20000 in the same units.
  ngtcp2_conn_set_keep_alive_timeout(conn_, Nanos(options_.idle_timeout) / 3);
  return {};
}

// Sends and receives until the answer has ended, something failed or ctx
// ended.
Status Exchange::Loop(const ContextPtr& ctx, const os::Wakeup& wakeup) {
  // The first Flush sends the Initial packet before the first wait.
  if (auto st = Flush(); !st) return st;
  while (!Finished()) {
    if (auto err = ctx->Err()) return Fail(*err);
    // The wait ends on a datagram, on the wakeup from ctx, or when ngtcp2's next timer is due.
    auto ready = os::WaitReadable(*socket_, wakeup, ToTimePoint(ngtcp2_conn_get_expiry(conn_)));
    if (!ready) return Fail(ready.error());
    Status st;
    if (*ready == os::Ready::kReadable) st = Receive();
    if (*ready == os::Ready::kTimeout) st = Expire();
    // A callback can record a failure while returning success, as OnEndStream does, so failure_ is
    // checked here too.
    if (st && failure_) st = Fail(*failure_);
    if (!st) return st;
    // Once finished, nothing more is written before Conclude closes or cancels the connection.
    if (Finished()) break;
    if (auto flushed = Flush(); !flushed) return flushed;
  }
  return {};
}

Status Exchange::Receive() {
  for (int i = 0; i < kReadBurst && !Finished(); ++i) {
    auto n = socket_->Receive(buffer_);
    if (!n) return Fail(n.error());
    // An empty result means no datagram is waiting.
    if (!*n) return {};
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn_, &path_.path, &pi, buffer_.data(), **n, Now());
    // A read error once the answer has ended does not spoil that answer.
    if (rv != 0 && !Finished()) return Fail(ConnectionError(rv));
  }
  return {};
}

Status Exchange::Expire() {
  int rv = ngtcp2_conn_handle_expiry(conn_, Now());
  if (rv != 0) return Fail(ConnectionError(rv));
  return {};
}

Status Exchange::Flush() {
  if (h3_ && resume_body_) {
    resume_body_ = false;
    if (int rv = nghttp3_conn_resume_stream(h3_, stream_id_); rv != 0) return Fail(HttpError(rv));
  }
  // Packets are sized to the smaller of the buffer and the path's largest UDP payload.
  size_t size = std::min(buffer_.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  return WritePackets(buffer_.data(), size);
}

// Writes packets until ngtcp2 has nothing more to send now, feeding it the
// streams' data from nghttp3.
Status Exchange::WritePackets(uint8_t* buf, size_t size) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = Now();
  size_t batched = 0;  // bytes of whole packets in buf not yet sent
  for (;;) {
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize count = 0;
    // Stream data is requested only while connection-level credit remains; otherwise packets carry
    // only QUIC's own frames.
    if (h3_ && ngtcp2_conn_get_max_data_left(conn_) > 0) {
      count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec, std::size(vec));
      if (count < 0) return Fail(failure_ ? *failure_ : HttpError(static_cast<int>(count)));
    }
    // WRITE_MORE lets ngtcp2 ask for more stream data to pack into the same packet.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf + batched, size,
                                               &accepted, flags,
                                               stream_id, reinterpret_cast<ngtcp2_vec*>(vec),
                                               static_cast<size_t>(count), ts);
    // The stream waits for credit, and the loop retries with whatever else nghttp3 has.
    // OnExtendStreamData unblocks the stream.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      nghttp3_conn_block_stream(h3_, stream_id);
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
      nghttp3_conn_shutdown_stream_write(h3_, stream_id);
      continue;
    }
    if (n < 0 && n != NGTCP2_ERR_WRITE_MORE) return Fail(ConnectionError(static_cast<int>(n)));
    // nghttp3 learns how many of its bytes ngtcp2 took, so it can move on past them.
    if (accepted >= 0) {
      int rv = nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<size_t>(accepted));
      if (rv != 0) return Fail(HttpError(rv));
    }
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    // When nothing is left to write, the batch still held goes out, and the send time is recorded
    // for pacing.
    if (n == 0) {
      ngtcp2_conn_update_pkt_tx_time(conn_, ts);
      return socket_->SendSegments({buf, batched}, size);
    }
    // Full-size packets gather in buf and go out in one call; a shorter one
    // ends the run.
    batched += static_cast<size_t>(n);
    // With 1200-byte packets, the batch grows to 53 packets (63600 bytes), because one more would
    // exceed 64512. A shorter packet sends the batch at once.
    if (static_cast<size_t>(n) < size || batched + size > kSendBatch) {
      if (auto st = socket_->SendSegments({buf, batched}, size); !st) return st;
      batched = 0;
    }
  }
}

// The HTTP/3 session on a connection whose 1-RTT keys are in place: the
// control and QPACK streams, then the request.
Status Exchange::SetupHttp() {
  nghttp3_callbacks callbacks = HttpCallbacks();
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // The server is told the largest header section taken.
  settings.max_field_section_size = options_.max_response_header_bytes;
  // QPACK runs without a dynamic table in either direction, so no stream ever waits on the table.
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_encoder_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  if (int rv = nghttp3_conn_client_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this);
      rv != 0) {
    h3_ = nullptr;
    return Fail(HttpError(rv));
  }
  int64_t control = -1, encoder = -1, decoder = -1;
  // The three streams open in the order control, encoder, decoder, and are bound in that order
  // below.
  for (int64_t* id : {&control, &encoder, &decoder}) {
    if (int rv = ngtcp2_conn_open_uni_stream(conn_, id, nullptr); rv != 0) {
      return Fail(QuicError(rv).Wrap("open HTTP/3 stream"));
    }
  }
  if (int rv = nghttp3_conn_bind_control_stream(h3_, control); rv != 0) return Fail(HttpError(rv));
  if (int rv = nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder); rv != 0) {
    return Fail(HttpError(rv));
  }
  // The request may wait here until the server allows a bidirectional stream.
  return SubmitRequest();
}

// Sends the request's header fields and attaches its body, once the server
// lets a stream be opened.
Status Exchange::SubmitRequest() {
  if (!h3_ || stream_id_ >= 0) return {};
  int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // OnExtendStreams calls this method again when the limit rises.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return {};  // again when the server allows one
  if (rv != 0) return Fail(QuicError(rv));
  stream_id_ = id;
  // head_ keeps the submitted fields alive for the life of the exchange.
  head_ = std::make_unique<RequestHead>(request_, url_, body_.source());
  nghttp3_data_reader reader{ReadBody};
  const auto& fields = head_->fields();
  rv = nghttp3_conn_submit_request(h3_, id, fields.data(), fields.size(),
                                   SendsBody(request_, body_.source()) ? &reader : nullptr, this);
  if (rv != 0) return Fail(HttpError(rv));
  return {};
}

Error Exchange::ConnectionError(int liberr) {
  // A failure recorded by a callback explains the error better than ngtcp2's code does.
  if (failure_) return *failure_;
  switch (liberr) {
    // The peer closed the connection. Its code and reason become the message.
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(conn_, &peer);
      std::string message = "quic: connection closed by peer (error " + CodeText(peer.error_code) + ")";
      if (peer.reasonlen > 0) {
        message += ": " + std::string(reinterpret_cast<char*>(peer.reason), peer.reasonlen);
      }
      return Error(std::move(message));
    }
    case NGTCP2_ERR_CRYPTO:
      // The TLS alert becomes the transport error sent to the peer.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &close_error_, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      return HandshakeError(tls_.get(), liberr);
    // Both time-outs report kDeadlineExceeded and leave close_error_ as it was.
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      return Error("quic: handshake timed out", ErrorKind::kDeadlineExceeded);
    case NGTCP2_ERR_IDLE_CLOSE:
      return Error("quic: no answer from peer: idle time-out", ErrorKind::kDeadlineExceeded);
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&close_error_, liberr, nullptr, 0);
      return QuicError(liberr);
  }
}

Error Exchange::HttpError(int h3err) {
  // nghttp3's error is mapped to the HTTP/3 application code sent to the peer.
  ngtcp2_connection_close_error_set_application_error(
      &close_error_, nghttp3_err_infer_quic_app_error_code(h3err), nullptr, 0);
  return Error(std::string("http3: ") + nghttp3_strerror(h3err));
}

// Tells the peer the connection is over, unless it already knows or the
// connection timed out (which ends it silently).
void Exchange::Close() {
  if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) ||
      ngtcp2_conn_is_in_draining_period(conn_)) {
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t size = std::min(buffer_.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buffer_.data(), size,
                                                      &close_error_, Now());
  // The close is sent only once, and a failure to send it is ignored.
  if (n > 0) (void)socket_->Send({buffer_.data(), static_cast<size_t>(n)});
}

// An exchange that will not finish: the peer learns that the request was
// cancelled, and with the connection all its streams end.
void Exchange::Cancel() {
  ngtcp2_connection_close_error_set_application_error(&close_error_, NGHTTP3_H3_REQUEST_CANCELLED,
                                                      nullptr, 0);
  Close();
}

Result<HttpResponse> Exchange::Conclude(const ContextPtr& ctx, Status status) {
  // A failed request body wins even over an answer that arrived.
  if (body_.error()) {
    Cancel();
    return Fail(*body_.error());
  }
  if (status && Finished()) {
    // A truncated answer is cancelled so the server stops sending the rest.
    if (answer_.truncated()) {
      Cancel();
    } else {
      Close();
    }
    return answer_.Take();
  }
  // A Loop that returned success without finishing still yields an error.
  Error error = status ? Error("http3: exchange ended without an answer") : status.error();
  // When ctx ended, its own error replaces any other.
  if (auto err = ctx->Err()) error = *err;
  Cancel();
  // If the headers arrived, the caller gets the response, with the failure in body_error.
  if (!answer_.headers_done()) return Fail(std::move(error));
  HttpResponse response = answer_.Take();
  response.body_error = std::move(error);
  return response;
}

}  // namespace platform::http::h3

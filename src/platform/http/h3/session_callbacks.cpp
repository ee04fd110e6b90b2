// The callbacks ngtcp2 and nghttp3 call a server connection with, the
// HTTP/3 layer's set-up once 1-RTT keys exist, and what passes between the
// two libraries: stream data up, acknowledgements, stream ends and resets.
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include "platform/http/h3/server_endpoint.h"
#include "platform/http/h3/session.h"

namespace platform::http::h3 {
namespace {

Http3Session* Of(void* user_data) { return static_cast<Http3Session*>(user_data); }

int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                   size_t len, void* user, void*) {
  return Of(user)->OnRecvStreamData(flags, id, {data, len});
}

int AckedStreamData(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* user, void*) {
  return Of(user)->OnAckedStreamData(id, len);
}

int StreamOpen(ngtcp2_conn*, int64_t, void*) { return 0; }

int StreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  return Of(user)->OnQuicStreamClose(flags, id, code);
}

int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
  return Of(user)->OnQuicStreamReset(id);
}

int ExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  return Of(user)->OnExtendMaxStreamData(id);
}

int NewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  return Of(user)->OnNewConnectionID(cid, token, len);
}

int RemoveConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  return Of(user)->OnRemoveConnectionID(cid);
}

int RecvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
  return Of(user)->OnTxKey(level);
}

int HandshakeCompleted(ngtcp2_conn*, void* user) { return Of(user)->OnHandshakeCompleted(); }

// --- nghttp3 ---

int H3AckedData(nghttp3_conn*, int64_t id, uint64_t len, void* user, void*) {
  return Of(user)->OnAckedData(id, len);
}

int H3StreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  return Of(user)->OnHttpStreamClose(id, code);
}

int H3RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user, void*) {
  return Of(user)->OnRecvData(id, {data, len});
}

int H3DeferredConsume(nghttp3_conn*, int64_t id, size_t consumed, void* user, void*) {
  Of(user)->Credit(id, consumed);
  return 0;
}

int H3BeginHeaders(nghttp3_conn*, int64_t id, void* user, void*) {
  return Of(user)->OnBeginHeaders(id);
}

std::string_view View(nghttp3_rcbuf* buf) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

int H3RecvHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                 uint8_t, void* user, void*) {
  return Of(user)->OnHeader(id, View(name), View(value));
}

int H3EndHeaders(nghttp3_conn*, int64_t id, int fin, void* user, void*) {
  return Of(user)->OnEndHeaders(id, fin != 0);
}

int H3EndStream(nghttp3_conn*, int64_t id, void* user, void*) { return Of(user)->OnEndStream(id); }

// nghttp3 asks for STOP_SENDING or RESET_STREAM on a stream: ngtcp2 sends
// them.
int H3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  (void)ngtcp2_conn_shutdown_stream_read(Of(user)->conn(), id, code);
  return 0;
}

int H3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  (void)ngtcp2_conn_shutdown_stream_write(Of(user)->conn(), id, code);
  return 0;
}

nghttp3_callbacks HttpCallbacks() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = H3AckedData;
  cb.stream_close = H3StreamClose;
  cb.recv_data = H3RecvData;
  cb.deferred_consume = H3DeferredConsume;
  cb.begin_headers = H3BeginHeaders;
  cb.recv_header = H3RecvHeader;
  cb.end_headers = H3EndHeaders;
  cb.stop_sending = H3StopSending;
  cb.end_stream = H3EndStream;
  cb.reset_stream = H3ResetStream;
  return cb;  // trailers are not kept
}

}  // namespace

void SetServerCallbacks(ngtcp2_callbacks& cb) {
  cb.recv_stream_data = RecvStreamData;
  cb.acked_stream_data_offset = AckedStreamData;
  cb.stream_open = StreamOpen;
  cb.stream_close = StreamClose;
  cb.stream_reset = StreamReset;
  cb.extend_max_stream_data = ExtendMaxStreamData;
  cb.get_new_connection_id = NewConnectionID;
  cb.remove_connection_id = RemoveConnectionID;
  cb.recv_tx_key = RecvTxKey;
  cb.handshake_completed = HandshakeCompleted;
}

// The HTTP/3 layer, once 1-RTT keys exist: the peer may open max_streams
// request streams; our control and QPACK streams go out first. No dynamic
// QPACK table: a head costs what it weighs, and no stream waits on another.
Status Http3Session::SetupHttp3() {
  if (h3_) return {};
  if (ngtcp2_conn_get_streams_uni_left(conn_) < 3) {
    return Fail("http3: the peer allows too few unidirectional streams");
  }
  nghttp3_callbacks callbacks = HttpCallbacks();
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = Config().max_header_bytes;
  settings.qpack_max_dtable_capacity = 0;
  settings.qpack_blocked_streams = 0;
  if (int rv = nghttp3_conn_server_new(&h3_, &callbacks, &settings, nullptr, this); rv != 0) {
    h3_ = nullptr;
    return Fail(std::string("http3: ") + nghttp3_strerror(rv));
  }
  nghttp3_conn_set_max_client_streams_bidi(h3_, Config().max_streams);
  int64_t control = -1, encoder = -1, decoder = -1;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
    return Fail("http3: cannot open the control streams");
  }
  return {};
}

// --- ngtcp2's side ---

int Http3Session::OnRecvStreamData(uint32_t flags, int64_t id, std::span<const uint8_t> data) {
  if (!h3_) return 0;
  nghttp3_ssize consumed = nghttp3_conn_read_stream(h3_, id, data.data(), data.size(),
                                                    (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  if (consumed < 0) {
    app_error_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Framing and control bytes are used up at once; body bytes get their
  // credit back as the handler reads them.
  Credit(id, static_cast<size_t>(consumed));
  return 0;
}

void Http3Session::Credit(int64_t id, size_t n) {
  if (n == 0 || state_ != State::kOpen) return;
  (void)ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

int Http3Session::OnAckedStreamData(int64_t id, uint64_t datalen) {
  if (h3_ && nghttp3_conn_add_ack_offset(h3_, id, datalen) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

// A stream both sides are done with. A request stream's slot goes back to
// the peer once its handler, if any, has returned too.
int Http3Session::OnQuicStreamClose(uint32_t flags, int64_t id, uint64_t code) {
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  auto st = Find(id);
  if (h3_) {
    int rv = nghttp3_conn_close_stream(h3_, id, code);
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      app_error_ = nghttp3_err_infer_quic_app_error_code(rv);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  if (Find(id)) (void)OnHttpStreamClose(id, code);  // nghttp3 did not know it
  if (!ngtcp2_is_bidi_stream(id)) {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  } else if (st && st->dispatched && !st->handler_done) {
    st->credit_owed = true;
  } else {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  }
  return 0;
}

// The peer gave up sending its request: whatever the handler waits for
// fails, and its context ends.
int Http3Session::OnQuicStreamReset(int64_t id) {
  if (h3_) (void)nghttp3_conn_shutdown_stream_read(h3_, id);
  if (auto st = Find(id)) {
    DiscardBody(*st);
    FailStream(*st, Error("unexpected EOF", ErrorKind::kUnexpectedEOF),
               Error("http3: stream reset by the peer", ErrorKind::kClosed));
    if (st->ctx) st->ctx->Cancel();
  }
  return 0;
}

int Http3Session::OnExtendMaxStreamData(int64_t id) {
  if (h3_) (void)nghttp3_conn_unblock_stream(h3_, id);
  return 0;
}

int Http3Session::OnNewConnectionID(ngtcp2_cid* cid, uint8_t* token, size_t len) {
  *cid = RandomConnectionID(len);
  FillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  ep_.AddConnectionID(*cid, *this);
  return 0;
}

int Http3Session::OnRemoveConnectionID(const ngtcp2_cid* cid) {
  ep_.RemoveConnectionID(*cid, *this);
  return 0;
}

int Http3Session::OnTxKey(ngtcp2_crypto_level level) {
  if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
  return SetupHttp3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int Http3Session::OnHandshakeCompleted() {
  handshake_done_ = true;
  if (counted_handshake_) {
    counted_handshake_ = false;
    ep_.HandshakeEnded();
  }
  return 0;
}

}  // namespace platform::http::h3

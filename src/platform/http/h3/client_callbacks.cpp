// The ngtcp2 and nghttp3 callbacks of an HTTP/3 client exchange: QUIC hands
// stream data and acknowledgements to nghttp3, and nghttp3 hands the answer
// and the requests for body data to the exchange.
#include "platform/http/h3/client_exchange.h"

namespace platform::http::h3 {
namespace {

// user is the pointer given as user data to ngtcp2_conn_client_new and nghttp3_conn_client_new,
// which is always the Exchange.
Exchange* Self(void* user) { return static_cast<Exchange*>(user); }

// The view borrows nghttp3's buffer, so it is used only inside the callback that received it.
std::string_view View(nghttp3_rcbuf* buf) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(buf);
  return std::string_view(reinterpret_cast<const char*>(v.base), v.len);
}

}  // namespace

// The crypto layer reaches the QUIC connection through conn_ref_, whose user_data Open set to the
// Exchange.
ngtcp2_conn* Exchange::GetConn(ngtcp2_crypto_conn_ref* ref) { return Self(ref->user_data)->conn_; }

// These entries are added on top of CryptoCallbacks(Side::kClient), which Open fills first.
void Exchange::SetCallbacks(ngtcp2_callbacks& cb) const {
  cb.recv_rx_key = OnRxKey;
  cb.recv_stream_data = OnStreamData;
  cb.acked_stream_data_offset = OnAckedOffset;
  cb.stream_close = OnStreamClose;
  cb.stream_reset = OnStreamReset;
  cb.extend_max_stream_data = OnExtendStreamData;
  cb.extend_max_local_streams_bidi = OnExtendStreams;
}

nghttp3_callbacks Exchange::HttpCallbacks() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = OnBodyAcked;
  cb.stream_close = OnHttpStreamClose;
  cb.recv_data = OnData;
  cb.deferred_consume = OnDeferredConsume;
  cb.begin_headers = OnBeginHeaders;
  cb.recv_header = OnHeader;
  cb.end_headers = OnEndHeaders;
  cb.end_stream = OnEndStream;
  cb.stop_sending = OnStopSending;
  cb.reset_stream = OnResetStream;
  return cb;
}

// Bytes the exchange is done with go back to the peer as flow-control credit.
void Exchange::Consume(int64_t stream_id, size_t n) {
  // Both the stream window and the connection window grow by the same count. For example, 1000
  // body bytes read on the request stream raise both limits by 1000.
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

int Exchange::OnRxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
  // The HTTP/3 session can only start once the 1-RTT keys are in place, so keys for earlier levels
  // are ignored.
  if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
  Exchange* x = Self(user);
  if (auto st = x->SetupHttp(); !st) {
    x->failure_ = st.error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Exchange::OnStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                           size_t len, void* user, void*) {
  Exchange* x = Self(user);
  // Before SetupHttp there is no nghttp3 session, and stream data is ignored.
  if (!x->h3_) return 0;
  nghttp3_ssize n =
      nghttp3_conn_read_stream(x->h3_, id, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  // A negative count is an nghttp3 error. The first failure is kept. Returning failure makes
  // ngtcp2_conn_read_pkt fail, and ConnectionError then reports failure_.
  if (n < 0) {
    if (!x->failure_) x->failure_ = x->HttpError(static_cast<int>(n));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // n counts what nghttp3 consumed itself. DATA payload is credited separately through OnData and
  // OnDeferredConsume.
  x->Consume(id, static_cast<size_t>(n));
  return 0;
}

int Exchange::OnAckedOffset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* user, void*) {
  Exchange* x = Self(user);
  if (!x->h3_) return 0;
  // nghttp3 needs acknowledged offsets to release sent stream data; it reports body
  // acknowledgements back through OnBodyAcked.
  if (int rv = nghttp3_conn_add_ack_offset(x->h3_, id, len); rv != 0) {
    if (!x->failure_) x->failure_ = x->HttpError(rv);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Exchange::OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t app_error,
                            void* user, void*) {
  Exchange* x = Self(user);
  if (!x->h3_) return 0;
  // A close with no application code counts as H3_NO_ERROR.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) app_error = NGHTTP3_H3_NO_ERROR;
  int rv = nghttp3_conn_close_stream(x->h3_, id, app_error);
  // A stream nghttp3 does not know is not a failure.
  if (rv == 0 || rv == NGHTTP3_ERR_STREAM_NOT_FOUND) return 0;
  if (!x->failure_) x->failure_ = x->HttpError(rv);
  return NGTCP2_ERR_CALLBACK_FAILURE;
}

int Exchange::OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t app_error, void* user,
                            void*) {
  Exchange* x = Self(user);
  // Only a reset of the request stream before its answer ended is an error, and only the first
  // failure is recorded. Every reset stops nghttp3 from reading that stream.
  if (id == x->stream_id_ && !x->ended_ && !x->failure_) {
    x->failure_ = Error("http3: server reset the request stream (error " + CodeText(app_error) + ")");
  }
  if (x->h3_) nghttp3_conn_shutdown_stream_read(x->h3_, id);
  return 0;
}

int Exchange::OnExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  Exchange* x = Self(user);
  // New credit lets nghttp3 write again to a stream that WritePackets marked blocked.
  if (x->h3_) nghttp3_conn_unblock_stream(x->h3_, id);
  return 0;
}

int Exchange::OnExtendStreams(ngtcp2_conn*, uint64_t, void* user) {
  Exchange* x = Self(user);
  // A higher stream limit may let the request stream open at last. SubmitRequest does nothing once
  // the stream exists or before the session exists.
  if (auto st = x->SubmitRequest(); !st) {
    if (!x->failure_) x->failure_ = st.error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Exchange::OnBodyAcked(nghttp3_conn*, int64_t id, uint64_t len, void* user, void*) {
  Exchange* x = Self(user);
  // Flush reads resume_body_ and resumes the stream, so body data waiting for acknowledged room
  // gets sent.
  if (id == x->stream_id_ && x->body_.Acknowledge(len)) x->resume_body_ = true;
  return 0;
}

int Exchange::OnHttpStreamClose(nghttp3_conn*, int64_t id, uint64_t app_error, void* user, void*) {
  Exchange* x = Self(user);
  // A close before OnEndStream set ended_ means the answer was cut short.
  if (id == x->stream_id_ && !x->ended_ && !x->failure_) {
    x->failure_ =
        Error("http3: request stream closed before the answer ended (error " + CodeText(app_error) + ")");
  }
  return 0;
}

int Exchange::OnData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user,
                     void*) {
  Exchange* x = Self(user);
  // Credit goes back for every DATA byte, including bytes of other streams, so the peer's windows
  // keep moving.
  x->Consume(id, len);
  if (id == x->stream_id_) {
    (void)x->answer_.AddBody(std::string_view(reinterpret_cast<const char*>(data), len));
  }
  return 0;
}

int Exchange::OnDeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* user, void*) {
  Self(user)->Consume(id, n);
  return 0;
}

int Exchange::OnBeginHeaders(nghttp3_conn*, int64_t id, void* user, void*) {
  Exchange* x = Self(user);
  if (id == x->stream_id_) x->answer_.BeginHeaders();
  return 0;
}

int Exchange::OnHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name,
                       nghttp3_rcbuf* value, uint8_t, void* user, void*) {
  Exchange* x = Self(user);
  if (id != x->stream_id_) return 0;
  // A field that answer_ refuses fails the nghttp3 read, and its reason is kept in failure_.
  if (auto st = x->answer_.Field(View(name), View(value)); !st) {
    if (!x->failure_) x->failure_ = st.error();
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Exchange::OnEndHeaders(nghttp3_conn*, int64_t id, int, void* user, void*) {
  Exchange* x = Self(user);
  if (id != x->stream_id_) return 0;
  if (auto st = x->answer_.EndHeaders(); !st) {
    if (!x->failure_) x->failure_ = st.error();
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Exchange::OnEndStream(nghttp3_conn*, int64_t id, void* user, void*) {
  Exchange* x = Self(user);
  if (id != x->stream_id_) return 0;
  // An end of stream before the header section finished is recorded as a failure while returning
  // success. Loop still fails, because it checks failure_ after Receive.
  if (!x->answer_.headers_done()) {
    if (!x->failure_) x->failure_ = Error("malformed HTTP response", ErrorKind::kInvalid);
    return 0;
  }
  // ended_ makes Finished true, which ends Loop.
  x->ended_ = true;
  return 0;
}

int Exchange::OnStopSending(nghttp3_conn*, int64_t id, uint64_t app_error, void* user, void*) {
  Exchange* x = Self(user);
  // nghttp3 asks for the stream's receiving side to be stopped. The request goes to ngtcp2 with
  // the same code.
  if (ngtcp2_conn_shutdown_stream_read(x->conn_, id, app_error) != 0) {
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int Exchange::OnResetStream(nghttp3_conn*, int64_t id, uint64_t app_error, void* user, void*) {
  Exchange* x = Self(user);
  // This is the same for the sending side: nghttp3's reset becomes ngtcp2's write shutdown.
  if (ngtcp2_conn_shutdown_stream_write(x->conn_, id, app_error) != 0) {
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

nghttp3_ssize Exchange::ReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt,
                                 uint32_t* flags, void* user, void*) {
  // body_ fills vec with the next body bytes and sets the end flag in flags when the body is
  // complete.
  return Self(user)->body_.Provide(vec, veccnt, flags);
}

}  // namespace platform::http::h3

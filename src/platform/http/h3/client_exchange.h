// One HTTP/3 request on a QUIC connection of its own, driven to its end on
// the calling thread: resolve and connect the UDP socket, hand-shake, send
// the request and its body as flow control allows, gather the answer, close
// the connection. Internal to the HTTP/3 client.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/http/client.h"
#include "platform/http/h3/client.h"
#include "platform/http/h3/client_message.h"
#include "platform/http/h3/quic.h"
#include "platform/net/url.h"
#include "platform/os/datagram.h"

namespace platform::http::h3 {

class Exchange {
 public:
  // url is request.url parsed, scheme https; peer one of its host's
  // addresses. request and options must outlive the exchange.
  Exchange(const Http3Options& options, Credentials creds, const HttpRequest& request,
           net::URL url, const os::SocketAddress& peer);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Runs the exchange once. The answer when its headers came (body_error
  // set when the rest failed or ctx ended), else the error: ctx's own when
  // ctx ended first, the request body's when that failed.
  Result<HttpResponse> Run(const ContextPtr& ctx);
  // After a failed Run: the address could not be used, or the peer's host
  // refused before anything of the request went out; another address of
  // the host may be tried.
  bool Unreachable() const;

 private:
  Status Open();
  Status Loop(const ContextPtr& ctx, const os::Wakeup& wakeup);
  Status SetupHttp();
  Status SubmitRequest();
  Status Flush();
  Status WritePackets(uint8_t* buf, size_t size);
  Status Receive();
  Status Expire();
  Error ConnectionError(int liberr);
  Error HttpError(int h3err);
  void Cancel();
  void Close();
  Result<HttpResponse> Conclude(const ContextPtr& ctx, Status status);
  bool Finished() const { return ended_ || answer_.truncated(); }

  void SetCallbacks(ngtcp2_callbacks& cb) const;
  static nghttp3_callbacks HttpCallbacks();
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref);
  void Consume(int64_t stream_id, size_t n);

  // ngtcp2 callbacks; user_data is the Exchange.
  static int OnRxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user);
  static int OnStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                          const uint8_t* data, size_t len, void* user, void* stream_user);
  static int OnAckedOffset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user,
                           void* stream_user);
  static int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t app_error,
                           void* user, void* stream_user);
  static int OnStreamReset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t app_error,
                           void* user, void* stream_user);
  static int OnExtendStreamData(ngtcp2_conn*, int64_t id, uint64_t max_data, void* user,
                                void* stream_user);
  static int OnExtendStreams(ngtcp2_conn*, uint64_t max_streams, void* user);
  // nghttp3 callbacks; conn_user is the Exchange.
  static int OnBodyAcked(nghttp3_conn*, int64_t id, uint64_t len, void* user, void* stream_user);
  static int OnHttpStreamClose(nghttp3_conn*, int64_t id, uint64_t app_error, void* user,
                               void* stream_user);
  static int OnData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user,
                    void* stream_user);
  static int OnDeferredConsume(nghttp3_conn*, int64_t id, size_t n, void* user,
                               void* stream_user);
  static int OnBeginHeaders(nghttp3_conn*, int64_t id, void* user, void* stream_user);
  static int OnHeader(nghttp3_conn*, int64_t id, int32_t token, nghttp3_rcbuf* name,
                      nghttp3_rcbuf* value, uint8_t flags, void* user, void* stream_user);
  static int OnEndHeaders(nghttp3_conn*, int64_t id, int fin, void* user, void* stream_user);
  static int OnEndStream(nghttp3_conn*, int64_t id, void* user, void* stream_user);
  static int OnStopSending(nghttp3_conn*, int64_t id, uint64_t app_error, void* user,
                           void* stream_user);
  static int OnResetStream(nghttp3_conn*, int64_t id, uint64_t app_error, void* user,
                           void* stream_user);
  static nghttp3_ssize ReadBody(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt,
                                uint32_t* flags, void* user, void* stream_user);

  const Http3Options& options_;
  Credentials creds_;
  const HttpRequest& request_;
  const net::URL url_;
  const std::string host_;  // verified against the certificate; outlives the TLS session
  const os::SocketAddress peer_;

  OutgoingBody body_;
  IncomingAnswer answer_;
  std::unique_ptr<os::ConnectedDatagram> socket_;
  ngtcp2_path_storage path_{};  // socket_'s addresses as ngtcp2 takes them
  ngtcp2_crypto_conn_ref conn_ref_{};
  TlsSession tls_{nullptr, gnutls_deinit};
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  std::unique_ptr<RequestHead> head_;
  int64_t stream_id_ = -1;
  bool ended_ = false;        // the answer ended (its stream's receiving side closed)
  bool resume_body_ = false;  // acknowledgements made room for more body
  // The first failure a callback ran into; a callback returning failure
  // leaves the reason here.
  std::optional<Error> failure_;
  // What CONNECTION_CLOSE tells the peer.
  ngtcp2_connection_close_error close_error_{};
  std::vector<uint8_t> buffer_;  // one datagram in or out
};

}  // namespace platform::http::h3

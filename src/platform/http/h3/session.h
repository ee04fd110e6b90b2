// One QUIC connection of the HTTP/3 server: ngtcp2 runs the transport and
// the TLS handshake, nghttp3 the HTTP/3 framing; each request stream becomes
// a Request for the server's handler on a worker thread. Internal to the
// server.
//
// Everything that touches ngtcp2 or nghttp3 runs on the endpoint's one I/O
// thread; a handler's thread meets its stream in the stream's buffers and
// posts what the session must do (give credit back, send the answer's
// header, resume its body, reset the stream).
//
// Bounds: the peer may open max_streams request streams at once, and a
// stream's slot goes back to it only once the stream is closed and its
// handler has returned; a stream buffers at most its window of unread body,
// a connection at most its window; a request head of at most
// max_header_bytes, charged to the server's budget of unfinished heads; the
// rest of a body the handler did not read is refused with STOP_SENDING once
// the handler returns.
#pragma once

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "platform/http/h3/quic.h"
#include "platform/http/h3/server.h"
#include "platform/http/h3/stream.h"
#include "platform/http/server_core.h"
#include "platform/os/datagram.h"

namespace platform::http::h3 {

struct Endpoint;

// Adds the server connection's own callbacks to ngtcp2's crypto callbacks
// (session_callbacks.cpp); the connection's user data is its session.
void SetServerCallbacks(ngtcp2_callbacks& callbacks);

class Http3Session final : public ServedConnection,
                           public StreamSession,
                           public std::enable_shared_from_this<Http3Session> {
 public:
  using SteadyTime = Http3Stream::SteadyTime;

  // remote: where the first packet came from; local: where it came to.
  Http3Session(Endpoint& ep, const os::SocketAddress& local, const os::SocketAddress& remote);
  ~Http3Session() override;
  Http3Session(const Http3Session&) = delete;
  Http3Session& operator=(const Http3Session&) = delete;

  // --- the I/O thread ---
  // Makes the connection for a client's first Initial packet (hd) and
  // registers its connection IDs with the endpoint.
  Status Init(const ngtcp2_pkt_hd& hd);
  // A datagram for this connection; local is the address it came to. What
  // it brings is acted on by AfterDatagrams, once per batch of datagrams, so
  // that a burst of packets costs one wakeup of each handler and one round
  // of acknowledgements, not one per packet.
  void OnDatagram(const os::ReceivedDatagram& d, const os::SocketAddress& local,
                  std::span<const uint8_t> packet);
  void AfterDatagrams();
  bool batched = false;  // the endpoint owes this session an AfterDatagrams
  // The socket has room again after a send found it full.
  void ResumeSending();
  // Tells the peer the connection is closed (CONNECTION_CLOSE, no error)
  // and ends it at once: the server is closing.
  void CloseForServer();
  // The connection IDs registered for this connection.
  std::vector<std::string>& ids() { return ids_; }
  bool handshake_done() const { return handshake_done_; }

  // --- any thread ---
  void CloseIfIdle() override;
  void ForceClose() override;

  // --- a handler's thread: each posts to the I/O thread and returns ---
  void ReturnWindow(const std::shared_ptr<ServerStream>& st) override;
  void SendContinue(const std::shared_ptr<ServerStream>& st) override;
  void Respond(const std::shared_ptr<ServerStream>& st, std::vector<Headers::Field> fields,
               bool body) override;
  void ResumeOutput(const std::shared_ptr<ServerStream>& st) override;
  // Ends the stream with H3_INTERNAL_ERROR.
  void Reset(const std::shared_ptr<ServerStream>& st) override;
  // The handler returned; its answer is complete or reset.
  void HandlerReturned(const std::shared_ptr<Http3Stream>& st);

  // --- ngtcp2 callbacks (session_callbacks.cpp) ---
  int OnRecvStreamData(uint32_t flags, int64_t id, std::span<const uint8_t> data);
  int OnAckedStreamData(int64_t id, uint64_t datalen);
  int OnQuicStreamClose(uint32_t flags, int64_t id, uint64_t code);
  int OnQuicStreamReset(int64_t id);
  int OnExtendMaxStreamData(int64_t id);
  int OnNewConnectionID(ngtcp2_cid* cid, uint8_t* token, size_t len);
  int OnRemoveConnectionID(const ngtcp2_cid* cid);
  int OnTxKey(ngtcp2_crypto_level level);
  int OnHandshakeCompleted();
  ngtcp2_conn* conn() const { return conn_; }

  // --- nghttp3 callbacks (session_streams.cpp) ---
  int OnBeginHeaders(int64_t id);
  int OnHeader(int64_t id, std::string_view name, std::string_view value);
  int OnEndHeaders(int64_t id, bool fin);
  int OnRecvData(int64_t id, std::span<const uint8_t> data);
  int OnEndStream(int64_t id);
  int OnHttpStreamClose(int64_t id, uint64_t code);
  int OnAckedData(int64_t id, uint64_t datalen);
  nghttp3_ssize ReadData(int64_t id, nghttp3_vec* vec, size_t veccnt, uint32_t* flags);
  void Credit(int64_t id, size_t n);

 private:
  enum class State { kOpen, kClosing, kDraining, kEnded };

  std::shared_ptr<Http3Session> Self() { return shared_from_this(); }
  const ServerConfig& Config() const;
  template <class F>
  void OnLoop(const std::shared_ptr<ServerStream>& st, F fn);

  // session.cpp: the connection's life.
  Status SetupHttp3();
  void WriteStreams();
  ngtcp2_ssize WritePacket(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, ngtcp2_tstamp ts);
  bool SendPacket(const ngtcp2_path& path, uint8_t ecn, std::span<const uint8_t> packet);
  void OnReadError(int rv);
  void CloseWith(const ngtcp2_connection_close_error& error);
  void CloseWithLibError(int liberr);
  void CloseWithAppError(uint64_t code);
  void EnterLinger(State state);
  void End();
  void DropStreams();
  void MaybeClose();
  void UpdateIdle();
  void Rearm();
  void OnTimer();
  void StreamTimers(SteadyTime now);

  // session_streams.cpp: requests and answers.
  std::shared_ptr<Http3Stream> Find(int64_t id);
  void HeadDone(const std::shared_ptr<Http3Stream>& st, bool fin);
  int BuildRequest(Http3Stream& st, bool fin);
  void Refuse(const std::shared_ptr<Http3Stream>& st, int status);
  void RemoteEnded(const std::shared_ptr<Http3Stream>& st);
  void Dispatch(const std::shared_ptr<Http3Stream>& st);
  void DiscardBody(Http3Stream& st);
  void StopReading(Http3Stream& st);
  void ReadTimedOut(const std::shared_ptr<Http3Stream>& st);
  void WriteTimedOut(const std::shared_ptr<Http3Stream>& st);
  void FailStream(Http3Stream& st, const Error& in_err, const Error& out_err);
  void DropStream(Http3Stream& st, bool cancel);
  void SubmitResponse(Http3Stream& st, const std::vector<Headers::Field>& fields, bool body);
  void ShutdownStream(Http3Stream& st, uint64_t code);

  Endpoint& ep_;
  ServerCore& srv_;
  ngtcp2_path_storage path_;  // of the first packet; later ones bring their own
  ngtcp2_conn* conn_ = nullptr;
  nghttp3_conn* h3_ = nullptr;
  TlsSession tls_{nullptr, nullptr};
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::vector<std::string> ids_;
  std::vector<std::shared_ptr<Http3Stream>> to_wake_;  // handlers with new body bytes
  std::string remote_;  // "ip:port" of the peer, for requests
  boost::asio::steady_timer timer_;
  SteadyTime timer_at_ = Http3Stream::kNever;
  uint64_t timer_gen_ = 0;
  SteadyTime linger_until_ = Http3Stream::kNever;  // closing or draining ends then
  std::unordered_map<int64_t, std::shared_ptr<Http3Stream>> streams_;
  size_t live_handlers_ = 0;  // started on this connection, not yet returned
  State state_ = State::kOpen;
  uint64_t app_error_ = 0;  // the HTTP/3 error a failed callback closes with
  bool handshake_done_ = false;
  bool counted_handshake_ = true;  // counts among the endpoint's unfinished handshakes
  bool idle_ = true;
  bool goaway_sent_ = false;
  bool registered_ = false;
  bool send_blocked_ = false;
  std::string pending_;  // a packet the full socket refused
  ngtcp2_path_storage pending_path_;
  uint8_t pending_ecn_ = 0;
  std::string close_packet_;  // CONNECTION_CLOSE, sent again while closing
  size_t close_resends_ = 0;
};

}  // namespace platform::http::h3

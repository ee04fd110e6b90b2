// One HTTP/1.x connection of the server: reading request heads, handing each
// request to a handler on a worker thread, streaming its body and answer,
// keep-alive, time-outs and the close. Internal to the server.
//
// Everything that touches the connection runs on its strand. A handler's
// thread hands its reads and writes to the strand and waits for the result,
// which gives back-pressure in both directions without buffering bodies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "platform/http/handler.h"
#include "platform/http/read_buffer.h"
#include "platform/http/request_parser.h"
#include "platform/http/response_writer.h"
#include "platform/http/server_core.h"
#include "platform/http/transport.h"

namespace platform::http {

struct ServerCore;
struct ServerConfig;
class Connection;

// Serves a newly accepted socket from remote ("ip:port") on srv: TLS when srv
// has a TLS context, handed to an HTTP/2 session when the TLS handshake
// agreed on "h2".
void StartConnection(ServerCore& srv, tcp::socket socket, std::string remote);

// A request body as the handler reads it.
class BodyReader final : public Reader {
 public:
  explicit BodyReader(Connection* conn) : conn_(conn) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  Connection* conn_;
  bool eof_ = false;
};

// One request and its handler-side state.
struct Exchange {
  explicit Exchange(Connection* conn) : body(conn) {}
  Request req;
  BodyReader body;
  ContextPtr ctx;
  bool head = false;
  int version = 11;
  bool keep_alive = true;
};

class Connection final : public ResponseSink,
                         public ServedConnection,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(ServerCore& srv, std::unique_ptr<Transport> transport, std::string remote);
  ~Connection() override;

  void Start();

  // --- handler thread; blocking ---
  // At least one body byte; 0 at the end of the body.
  Result<size_t> ReadBody(std::span<char> buf);
  Status Send(std::span<const std::string_view> pieces) override;
  void Finish(std::string tail, bool keep_alive) override;

  // --- any thread ---
  void CloseIfIdle() override;
  void ForceClose() override;

 private:
  // kNew: no byte of a request yet; kIdle: kept alive between requests;
  // kHeader: reading a request head; kActive: a request is being served;
  // kClosing: our side is done, lingering before the close.
  enum class State { kNew, kIdle, kHeader, kActive, kClosing, kClosed };
  using ReadDone = std::function<void(Result<size_t>)>;
  using SteadyTime = std::chrono::steady_clock::time_point;

  tcp::socket& Socket() { return transport_->Socket(); }
  const ServerConfig& Config() const;
  std::shared_ptr<Connection> Self() { return shared_from_this(); }

  // connection.cpp: life, request heads, dispatch, close, deadlines.
  void Begin();
  void HandOverToHttp2();
  void Peek();
  void OnPeek(error_code ec);
  void StartHeader();
  void ReadHeader();
  void OnHeader(ParseStatus status);
  bool LineTooLong(std::span<const char> fresh);
  bool ChargeHeader(size_t capacity);
  void ReleaseHeader();
  void AccountBuffer();
  void AwaitBody();
  // A request that cannot be served gets this answer and a close.
  struct Refusal {
    int status;
    std::string_view text;
  };
  std::optional<Refusal> BeginRequest(RequestHead& head);
  void Dispatch();
  void GracefulClose();
  void Linger();
  void ReplyAndClose(int status, std::string_view text);
  void CloseNow();
  void ArmRead(std::chrono::milliseconds d);
  void ArmReadAt(SteadyTime at);
  void OnReadDeadline();
  void ArmWrite(std::chrono::milliseconds d);
  void OnWriteDeadline();
  void Arm(boost::asio::steady_timer& timer, uint64_t& gen, SteadyTime at,
           void (Connection::*fire)());

  // request_body.cpp: the body, the answer's end, keep-alive.
  void StartBodyRead(std::span<char> buf, ReadDone done);
  void BodyStep(std::span<char> buf, size_t filled, ReadDone done);
  void ChunkedStep(std::span<char> buf, size_t filled, ReadDone done);
  void AfterBodyBytes(std::span<char> buf, size_t filled, ReadDone done);
  void FailBody(Error err, size_t filled, ReadDone done);
  Error BodyError(error_code ec);
  void OnBodyDone();
  Error WriteFailed(error_code ec);
  void DoFinish(std::string tail, bool keep_alive);
  void AfterResponse();
  void Drain(uint64_t drained);
  std::span<char> Scratch();

  ServerCore& srv_;
  std::unique_ptr<Transport> transport_;  // null once handed to an HTTP/2 session
  tcp::socket::executor_type executor_;   // the connection's strand
  boost::asio::steady_timer read_timer_;
  boost::asio::steady_timer write_timer_;
  uint64_t read_gen_ = 0;
  uint64_t write_gen_ = 0;
  std::string remote_;
  ReadBuffer buffer_;
  std::unique_ptr<RequestParser> parser_;
  std::unique_ptr<std::array<char, 16384>> scratch_;
  size_t buffer_accounted_ = 0;  // buffer_'s capacity as counted in the server's stats
  size_t header_charged_ = 0;    // of it, charged to the budget of unfinished heads
  size_t line_length_ = 0;       // of the head line being received
  bool awaiting_body_ = false;   // the handler waits for the first body bytes
  State state_ = State::kNew;
  char peek_byte_ = 0;
  bool peek_pending_ = false;
  bool read_closed_ = false;  // EOF or a read error: no further request
  bool broken_ = false;       // nothing more can be written
  bool read_timed_out_ = false;
  bool write_timed_out_ = false;
  uint64_t lingered_ = 0;
  SteadyTime request_start_;
  // The current request.
  std::shared_ptr<Exchange> ex_;
  bool chunked_ = false;
  uint64_t remaining_ = 0;
  bool body_done_ = true;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool response_started_ = false;
  bool keep_alive_ = true;
  std::optional<Error> body_error_;
};

}  // namespace platform::http

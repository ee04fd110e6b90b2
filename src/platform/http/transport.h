// The byte stream under one server connection, plain TCP or TLS. Internal to
// the server: the HTTP/1 connection and the HTTP/2 session speak only this
// interface, so each is written once for both kinds of stream. Every call is
// made on the connection's strand and completes there.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "platform/base/error.h"

namespace platform::http {

using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;

class Transport {
 public:
  using Done = std::function<void(error_code)>;
  using IoDone = std::function<void(error_code, size_t)>;

  virtual ~Transport() = default;

  // The socket below: time-outs, shutdowns and the close act on it.
  virtual tcp::socket& Socket() = 0;
  virtual bool tls() const = 0;
  // The protocol the TLS handshake agreed on ("h2", "http/1.1"); "" when
  // none was agreed or on plain TCP.
  virtual std::string Alpn() = 0;

  // The TLS handshake; completes at once on plain TCP.
  virtual void Handshake(Done done) = 0;
  // Waits until request bytes can be read. Plain TCP leaves them in the
  // socket, so an idle connection holds no buffer (n = 0); TLS has to decrypt
  // and puts the first byte into one_byte (n = 1).
  virtual void WaitReadable(char* one_byte, IoDone done) = 0;
  // Reads at least one byte into buf.
  virtual void ReadSome(std::span<char> buf, IoDone done) = 0;
  // Writes every piece, in order. The pieces must stay valid until done.
  virtual void Write(std::span<const std::string_view> pieces, IoDone done) = 0;
  // Bytes that a read would return without waiting.
  virtual size_t Pending() = 0;
};

std::unique_ptr<Transport> NewTcpTransport(tcp::socket socket);
std::unique_ptr<Transport> NewTlsTransport(tcp::socket socket, boost::asio::ssl::context& tls);

// The platform's wording for a socket error ("connection reset by peer").
Error SocketError(const error_code& ec);

}  // namespace platform::http

#include "platform/http/transport.h"

#include <vector>

#include <boost/asio/write.hpp>

#include "platform/base/strings.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(tcp::socket socket) : socket_(std::move(socket)) {}

  tcp::socket& Socket() override { return socket_; }
  bool tls() const override { return false; }

  void Handshake(Done done) override { done({}); }

  void WaitReadable(char*, IoDone done) override {
    socket_.async_wait(tcp::socket::wait_read, [this, done = std::move(done)](error_code ec) {
      if (ec) return done(ec, 0);
      // A peek tells data from an orderly close without taking the bytes.
      char c;
      error_code peek;
      size_t n = socket_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, peek);
      if (peek == asio::error::would_block || peek == asio::error::try_again) {
        return WaitReadable(nullptr, done);  // woken without data after all
      }
      if (!peek && n == 0) peek = asio::error::eof;
      done(peek, 0);
    });
  }

  void ReadSome(std::span<char> buf, IoDone done) override {
    socket_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(done));
  }

  void Write(std::span<const std::string_view> pieces, IoDone done) override {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size());
    for (std::string_view p : pieces) bufs.emplace_back(p.data(), p.size());
    asio::async_write(socket_, bufs, std::move(done));
  }

  size_t Pending() override {
    error_code ec;
    size_t n = socket_.available(ec);
    return ec ? 0 : n;
  }

 private:
  tcp::socket socket_;
};

}  // namespace

std::unique_ptr<Transport> NewTcpTransport(tcp::socket socket) {
  return std::make_unique<TcpTransport>(std::move(socket));
}

Error SocketError(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return Error(ErrnoText(ec.value()), KindFromErrno(ec.value()), ec.value());
  }
  return Error(ToLowerASCII(ec.message()));
}

}  // namespace platform::http

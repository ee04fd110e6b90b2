/*
 * Provides the Transport interface over either a plain TCP socket or a TLS stream. StreamTransport
 * holds the stream and supplies the operations that are the same for both: reading, gathered
 * writing, and a count of bytes already in the socket. TcpTransport and TlsTransport add the parts
 * that differ: the handshake, the ALPN result, how a connection waits for its first readable byte,
 * and how pending bytes are counted. The two factory functions are the only way callers get these
 * types, and SocketError turns asio errors into the platform's Error.
 */
#include "platform/http/transport.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "platform/base/strings.h"

namespace platform::http {
namespace {

namespace asio = boost::asio;
using SslStream = asio::ssl::stream<tcp::socket>;

// These overloads let the shared template find the raw socket under a TLS layer or under no layer
// at all.
tcp::socket& Lowest(tcp::socket& s) { return s; }
tcp::socket& Lowest(SslStream& s) { return s.next_layer(); }

// Reading and writing, the same over either stream.
template <class Stream>
class StreamTransport : public Transport {
 public:
  template <class... Args>
  explicit StreamTransport(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  // On TLS this is the socket under the encryption, so acting on it bypasses the TLS layer.
  tcp::socket& Socket() override { return Lowest(stream_); }

  void ReadSome(std::span<char> buf, IoDone done) override {
    stream_.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(done));
  }

  void Write(std::span<const std::string_view> pieces, IoDone done) override {
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size());
    // Each piece becomes one buffer, and async_write sends all of them in order before done runs.
    for (std::string_view p : pieces) bufs.emplace_back(p.data(), p.size());
    asio::async_write(stream_, bufs, std::move(done));
  }

 protected:
  size_t SocketPending() {
    error_code ec;
    size_t n = Socket().available(ec);
    // A failed query reports zero pending bytes instead of an error.
    return ec ? 0 : n;
  }

  Stream stream_;
};

class TcpTransport final : public StreamTransport<tcp::socket> {
 public:
  using StreamTransport::StreamTransport;

  bool tls() const override { return false; }
  std::string Alpn() override { return {}; }
  // Plain TCP has no handshake, so done runs at once with no error.
  void Handshake(Done done) override { done({}); }

  // Bytes that came before the wait began raise no new readiness event, so
  // a peek looks first; it also tells data from an orderly close without
  // taking the bytes. The socket is in non-blocking mode.
  void WaitReadable(char*, IoDone done) override {
    if (auto ec = PeekNow()) {
      // The result is posted rather than handed to done directly, so done never runs inside the
      // WaitReadable call itself.
      asio::post(stream_.get_executor(), [done = std::move(done), ec = *ec] { done(ec, 0); });
      return;
    }
    stream_.async_wait(tcp::socket::wait_read, [this, done = std::move(done)](error_code ec) {
      if (ec) return done(ec, 0);
      auto now = PeekNow();
      // A readiness wakeup with nothing to peek waits again by calling WaitReadable once more,
      // with the same done.
      if (!now) return WaitReadable(nullptr, done);  // woken without data after all
      done(*now, 0);
    });
  }

  size_t Pending() override { return SocketPending(); }

 private:
  // Nothing when no byte is there yet; else no error for data, or eof, or
  // the socket's error.
  std::optional<error_code> PeekNow() {
    char c;
    error_code ec;
    // message_peek leaves the byte in the socket for the later ReadSome.
    size_t n = stream_.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
    // A peek that succeeds with zero bytes means the peer closed its end, so it is reported as
    // eof.
    if (!ec && n == 0) ec = asio::error::eof;
    return ec;
  }
};

class TlsTransport final : public StreamTransport<SslStream> {
 public:
  using StreamTransport::StreamTransport;

  bool tls() const override { return true; }

  std::string Alpn() override {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    // A null proto means no protocol was agreed, which gives the empty string.
    return proto ? std::string(reinterpret_cast<const char*>(proto), len) : std::string();
  }

  void Handshake(Done done) override {
    stream_.async_handshake(asio::ssl::stream_base::server, std::move(done));
  }

  void WaitReadable(char* one_byte, IoDone done) override {
    // A TLS socket can only be read by decrypting, so the first byte of the request goes into the
    // caller's one_byte.
    stream_.async_read_some(asio::buffer(one_byte, 1), std::move(done));
  }

  size_t Pending() override {
    // SSL_pending counts bytes already decrypted inside OpenSSL that the socket count does not
    // include; std::max turns a negative int result into zero.
    return SocketPending() + static_cast<size_t>(std::max(0, SSL_pending(stream_.native_handle())));
  }
};

}  // namespace

std::unique_ptr<Transport> NewTcpTransport(tcp::socket socket) {
  return std::make_unique<TcpTransport>(std::move(socket));
}

std::unique_ptr<Transport> NewTlsTransport(tcp::socket socket, asio::ssl::context& tls) {
  return std::make_unique<TlsTransport>(std::move(socket), tls);
}

Error SocketError(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    // Errors from system or generic categories use the errno wording and kind; other categories,
    // such as TLS errors, keep only their lower-cased message.
    return Error(ErrnoText(ec.value()), KindFromErrno(ec.value()), ec.value());
  }
  return Error(ToLowerASCII(ec.message()));
}

}  // namespace platform::http

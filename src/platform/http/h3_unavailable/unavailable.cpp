// The HTTP/3 interfaces in a build without QUIC (TARNOVAL_HTTP3 off, as in
// the Windows build for now): the server fails to start and the transport
// fails every request, each with one message, so commands that offer
// HTTP/3 say why they cannot instead of failing to link.
#include "platform/http/h3/client.h"
#include "platform/http/h3/server.h"

namespace platform::http::h3 {
namespace {

constexpr const char* kUnavailable = "HTTP/3 is not part of this build";

class UnavailableTransport : public HttpTransport {
 public:
  Result<HttpResponse> RoundTrip(const ContextPtr&, const HttpRequest&) override {
    return Fail(kUnavailable);
  }
};

}  // namespace

struct Server::Impl {};

Server::Server(ServerConfig) {}
Server::~Server() = default;
Status Server::Start() { return Fail(kUnavailable); }
std::string Server::Addr() const { return ""; }
int Server::Port() const { return 0; }
SocketBuffers Server::Buffers() const { return {}; }
ServerStats Server::Stats() const { return {}; }
Status Server::Serve() { return Start(); }
Status Server::Shutdown(const ContextPtr&) { return {}; }
void Server::Close() {}

Http3Options DefaultHttp3Options() { return {}; }

std::shared_ptr<HttpTransport> NewHttp3Transport(const Http3Options&) {
  return std::make_shared<UnavailableTransport>();
}

}  // namespace platform::http::h3

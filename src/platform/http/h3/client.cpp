/*
 * Implements the HTTP/3 transport behind HttpTransport. RoundTrip checks the context and the URL,
 * loads the trust credentials, resolves the host's datagram addresses, and runs one Exchange per
 * address in turn. The credentials are loaded at most once per transport and shared by every
 * request made on it. The options are copied when the transport is built.
 */
#include "platform/http/h3/client.h"

#include <mutex>

#include "platform/base/strings.h"
#include "platform/http/h3/client_exchange.h"
#include "platform/http/h3/quic.h"
#include "platform/net/url.h"
#include "platform/os/datagram.h"

namespace platform::http::h3 {
namespace {

class Http3Transport final : public HttpTransport {
 public:
  explicit Http3Transport(const Http3Options& options) : options_(options) {}

  Result<HttpResponse> RoundTrip(const ContextPtr& ctx, const HttpRequest& request) override {
    if (auto err = ctx->Err()) return Fail(*err);
    auto url = net::ParseURL(request.url);
    if (!url) return Fail(url.error());
    if (url->scheme != "https") {
      return Fail("http3: unsupported protocol scheme " + Quote(url->scheme), ErrorKind::kInvalid);
    }
    auto creds = Trust();
    if (!creds) return Fail(creds.error());
    // A URL without a port goes to 443.
    auto peers = os::ResolveDatagram(url->host, url->port.empty() ? "443" : url->port);
    if (!peers) return Fail(peers.error());
    // A host with several addresses may listen on some only: one that
    // cannot be reached or refuses at once gives way to the next.
    for (size_t i = 0;; ++i) {
      Exchange exchange(options_, *creds, request, *url, (*peers)[i]);
      auto answer = exchange.Run(ctx);
      // The loop stops on an answer, after the last address, when ctx is done, or when the failure
      // is anything but an unreachable address. In each of these cases it returns that exchange's
      // result.
      if (answer || i + 1 == peers->size() || ctx->Done() || !exchange.Unreachable()) {
        return answer;
      }
    }
  }

 private:
  // Loaded once: the system store holds hundreds of certificates.
  const Result<Credentials>& Trust() {
    // call_once makes concurrent first requests load the store only once. The Result, failure
    // included, is kept, so each later request sees the same outcome.
    std::call_once(trust_once_,
                   [this] { trust_ = TrustCredentials(options_.ca_file, options_.ca_dir); });
    return trust_;
  }

  const Http3Options options_;
  std::once_flag trust_once_;
  Result<Credentials> trust_;
};

}  // namespace

Http3Options DefaultHttp3Options() {
  // Only the trust-store paths come from DefaultTransport; the time-outs and the header limit keep
  // Http3Options' own defaults.
  HttpClientOptions transport = DefaultTransport();
  Http3Options options;
  options.ca_file = transport.ca_file;
  options.ca_dir = transport.ca_dir;
  return options;
}

std::shared_ptr<HttpTransport> NewHttp3Transport(const Http3Options& options) {
  return std::make_shared<Http3Transport>(options);
}

}  // namespace platform::http::h3

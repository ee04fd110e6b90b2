// The control proxy and the upload-part endpoint. Not built yet: `relay
// serve` refuses --control-proxy before serving, so these answer only a
// Server built by hand with ControlProxyEnabled.
#include "relay/relay.h"

namespace relay {
namespace {
constexpr char kNotBuilt[] = "control proxy is not available in this build";
}  // namespace

void Server::handleControl(platform::http::ResponseWriter& w, platform::http::Request&) {
  platform::http::WriteError(w, kNotBuilt, 501);
}

void Server::handleControlUpload(platform::http::ResponseWriter& w, platform::http::Request&) {
  platform::http::WriteError(w, kNotBuilt, 501);
}

}  // namespace relay

// The SaaS branch of the sequence upload. Not built yet: `relay serve`
// refuses SaaS mode before serving, so this answers only a Server built by
// hand with a SaaS client.
#include "platform/json/json.h"
#include "relay/relay.h"
#include "platform/http/serve.h"

namespace relay {

void Server::handleSaaSUpload(platform::http::ResponseWriter& w, platform::http::Request&,
                              const std::string&, const std::string&, const std::string&) {
  platform::http::WriteJSON(w, 501,
            platform::json::Value{{"error", "saas upstream is not available in this build"}});
}

}  // namespace relay

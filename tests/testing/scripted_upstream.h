// A stand-in upstream for the Relay's tests: records each request it gets
// and answers every one as told. Set the answer before sending requests.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/crypto.h"
#include "platform/http/handler.h"
#include "testing/local_server.h"

namespace testing_util {

struct ScriptedUpstream {
  struct Seen {
    std::string path;
    platform::http::Headers headers;
    std::optional<int64_t> contentLength;
    int64_t bytes = 0;
    std::string sha256;
    std::string body;  // the first kKeptBody bytes
  };
  static constexpr size_t kKeptBody = 1 << 20;

  ScriptedUpstream()
      : running([this](platform::http::ResponseWriter& w, platform::http::Request& r) {
          Seen s;
          s.path = r.path;
          s.headers = r.headers;
          s.contentLength = r.content_length;
          platform::Sha256 hash;
          std::string buf(1 << 20, '\0');
          for (;;) {
            auto n = r.body->Read(buf);
            if (!n || *n == 0) break;
            std::string_view got(buf.data(), *n);
            s.bytes += static_cast<int64_t>(*n);
            hash.Update(got);
            if (s.body.size() < kKeptBody) s.body.append(got.substr(0, kKeptBody - s.body.size()));
          }
          s.sha256 = hash.HexDigest();
          {
            std::lock_guard lock(mu);
            seen.push_back(std::move(s));
          }
          if (!contentType.empty()) w.headers().Set("Content-Type", contentType);
          if (!location.empty()) w.headers().Set("Location", location);
          w.WriteHeader(status);
          (void)w.Write(body);
        }) {}

  // What arrived so far.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu);
    return seen;
  }

  std::mutex mu;
  std::vector<Seen> seen;
  int status = 200;
  std::string contentType = "application/json";
  std::string body = "{\"job_id\":\"job-1\"}\n";
  std::string location;  // sent as Location when set
  LocalServer running;
};

}  // namespace testing_util

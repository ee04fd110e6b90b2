// A stand-in for the hosted control plane's Agent API, for tests: attach,
// heartbeat, stop, validation and submission polls with scripted tasks, and
// every request recorded. Plain HTTP on 127.0.0.1, port chosen by the system.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/server.h"

namespace testing_util {

class FakeControlPlane {
 public:
  struct Call {
    std::string path;
    std::string authorization;
    nlohmann::json body;  // null when the body was not JSON
    std::chrono::steady_clock::time_point at;  // when it arrived
  };
  // An answer: status and body text.
  struct Answer {
    int status = 200;
    std::string body = "{}";
  };
  // Decides the answer to a prepare call from its body; by default
  // {"uploaded": true}.
  using PrepareFn = std::function<Answer(const nlohmann::json& body)>;

  FakeControlPlane();
  ~FakeControlPlane();

  std::string url() const;  // "http://127.0.0.1:port"

  // Tasks handed out once each, at the next poll of their kind.
  void AddValidation(nlohmann::json task);
  void AddSubmission(nlohmann::json task);
  void OnPrepare(PrepareFn fn);
  // The answers to the next heartbeats (then 200 again).
  void ScriptHeartbeats(std::vector<Answer> answers);
  // Attach answers with this body instead of the default identity.
  void ScriptAttach(Answer answer);

  // Calls whose path ends with suffix, in arrival order.
  std::vector<Call> Calls(const std::string& suffix) const;
  // Waits up to timeout until at least n calls end with suffix.
  bool WaitForCalls(const std::string& suffix, size_t n, std::chrono::milliseconds timeout) const;

 private:
  void handle(platform::http::ResponseWriter& w, platform::http::Request& r);
  Answer answer(const std::string& path, const nlohmann::json& body);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::vector<nlohmann::json> validations_, submissions_;
  std::vector<Answer> heartbeats_;
  std::optional<Answer> attach_;
  PrepareFn prepare_;
  std::unique_ptr<platform::http::Server> server_;
};

}  // namespace testing_util

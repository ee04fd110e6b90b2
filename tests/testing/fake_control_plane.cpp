/*
 * Serves a fake control-plane API over HTTP on a loopback port the system picks. Each request body
 * is read, parsed as JSON and recorded as a Call. Under one mutex, the request is answered from
 * state the tests set beforehand: queued tasks, scripted heartbeat and attach answers, and a
 * prepare callback. Tests then read the recorded calls, or block in WaitForCalls, which handle
 * wakes after each request.
 */
#include "testing/fake_control_plane.h"

#include "platform/base/io.h"

namespace testing_util {

using nlohmann::json;

FakeControlPlane::FakeControlPlane() {
  platform::http::ServerConfig config;
  config.addr = "127.0.0.1:0";
  config.handler = [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
    handle(w, r);
  };
  server_ = std::make_unique<platform::http::Server>(std::move(config));
  if (auto s = server_->Start(); !s) std::abort();  // a test cannot run without it
}

FakeControlPlane::~FakeControlPlane() { server_->Close(); }

std::string FakeControlPlane::url() const { return "http://" + server_->Addr(); }

void FakeControlPlane::AddValidation(json task) {
  std::lock_guard lock(mu_);
  validations_.push_back(std::move(task));
}

void FakeControlPlane::AddSubmission(json task) {
  std::lock_guard lock(mu_);
  submissions_.push_back(std::move(task));
}

void FakeControlPlane::OnPrepare(PrepareFn fn) {
  std::lock_guard lock(mu_);
  prepare_ = std::move(fn);
}

void FakeControlPlane::ScriptHeartbeats(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  heartbeats_ = std::move(answers);
}

void FakeControlPlane::ScriptAttach(Answer answer) {
  std::lock_guard lock(mu_);
  attach_ = std::move(answer);
}

std::vector<FakeControlPlane::Call> FakeControlPlane::Calls(const std::string& suffix) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.path.ends_with(suffix)) out.push_back(c);
  }
  return out;
}

bool FakeControlPlane::WaitForCalls(const std::string& suffix, size_t n,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The matches are recounted each time handle notifies; returns false when timeout passes with
  // fewer than n.
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& c : calls_) count += c.path.ends_with(suffix) ? 1 : 0;
    return count >= n;
  });
}

// Called with mu_ held, so a PrepareFn runs under the lock and must not call back into this
// object, whose mutex is not recursive.
FakeControlPlane::Answer FakeControlPlane::answer(const std::string& path, const json& body) {
  auto drain = [](std::vector<json>& queue) {
    json tasks = json::array();
    for (auto& t : queue) tasks.push_back(std::move(t));
    queue.clear();
    return Answer{200, json{{"tasks", tasks}}.dump()};
  };
  if (path == "/edge/agents/attach") {
    // A scripted attach answer is not consumed: every later attach gets it.
    if (attach_) return *attach_;
    json identity = {{"node", {{"node_id", "node-1"}, {"display_name", body.value("preferred_name", "")}}},
                     {"session", {{"session_id", "session-1"}, {"started_at", "2026-12-15T00:00:00Z"}}}};
    return {200, identity.dump()};
  }
  // Scripted heartbeat answers are taken front first; once the script is empty, heartbeats fall
  // through to the default answer of 200 with {}.
  if (path.ends_with("/heartbeat") && !heartbeats_.empty()) {
    Answer a = heartbeats_.front();
    heartbeats_.erase(heartbeats_.begin());
    return a;
  }
  if (path.ends_with("/validations/poll")) return drain(validations_);
  if (path.ends_with("/submissions/poll")) return drain(submissions_);
  if (path.ends_with("/prepare")) {
    if (prepare_) return prepare_(body);
    return {200, R"({"uploaded":true})"};
  }
  // Any other path gets the default Answer: status 200 and body {}.
  return {};
}

void FakeControlPlane::handle(platform::http::ResponseWriter& w, platform::http::Request& r) {
  auto text = platform::ReadAll(*r.body, 1 << 20);
  // A body that cannot be read within 1 MiB, or text that is not JSON (parsing without exceptions
  // marks it discarded), becomes a null body.
  json body = text ? json::parse(*text, nullptr, false) : json();
  if (body.is_discarded()) body = json();
  Answer a;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({r.path, r.headers.Get("Authorization"), body,
                      std::chrono::steady_clock::now()});
    a = answer(r.path, body);
  }
  // Notified after the lock is released. The call is recorded before the response is written, so a
  // waiter can wake before the client has its answer.
  cv_.notify_all();
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(a.status);
  (void)w.Write(a.body);
}

}  // namespace testing_util

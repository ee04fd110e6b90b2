// The control proxy and the upload-part endpoint, served in-process against
// a scripted control plane and HTTPS storage on loopback.
#include <re2/re2.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/base/clock.h"
#include "platform/base/io.h"
#include "relay/relay.h"
#include "testing/certs.h"
#include "testing/fake_storage.h"
#include "testing/local_server.h"
#include "testing/net.h"
#include "testing/scripted_upstream.h"
#include "testing/testing.h"

namespace relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::http::Headers;
using platform::http::HttpResponse;
using testing_util::FakeStorage;
using testing_util::LocalServer;
using testing_util::ScriptedUpstream;
using Clock = std::chrono::system_clock;

// The Authorization value the helpers send by default. Grants are issued under it, and a part PUT
// must repeat it exactly: a change of case, an extra space or another token is refused.
constexpr char kAgentAuth[] = "Bearer agent-7";
// The exact body of the 403 answer to a part PUT whose token is unknown, expired or shown with
// another credential.
constexpr char kUnavailable[] = "upload grant unavailable\n";

// Builds a control-plane prepare answer holding one upload grant. partSize and parts are taken as
// JSON so the limit tests can pass fractions, text or non-arrays. expires_at is written only when
// given, so the default case leaves expiry to the Relay.
json grantWith(json parts, json partSize = 1024, std::optional<std::string> expiresAt = {}) {
  json grant = {{"fields", {{"upload_id", "up-1"}, {"part_size_bytes", partSize}, {"parts", parts}}}};
  if (expiresAt) grant["expires_at"] = *expiresAt;
  return {{"uploaded", false}, {"transfer_grant", grant}};
}

// Numbers parts from 1 in the order of the URLs given: two URLs give part_number 1 and 2.
json partsFor(const std::vector<std::string>& urls) {
  json parts = json::array();
  for (size_t i = 0; i < urls.size(); ++i) parts.push_back({{"part_number", i + 1}, {"url", urls[i]}});
  return parts;
}

// n parts that all point at one well-formed https URL. Only the count matters to the part-limit
// and map-size tests.
json manyParts(size_t n) {
  return partsFor(std::vector<std::string>(n, "https://storage.example/b/o?partNumber=1&sig=x"));
}

// An HTTPS fake storage signed by a test CA, a scripted control plane, and a Server whose control
// handler is served on loopback. The Relay's clock reads now_, so tests move time by hand.
class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificates are written into dir_. Storage serves with them, and the Relay's client
    // gets the CA file below so it can verify storage over TLS.
    auto certs = testing_util::MakeTestCertificates(dir_);
    ASSERT_TRUE(certs) << certs.error().message();
    auto storage = FakeStorage::Start(*certs);
    ASSERT_TRUE(storage) << storage.error().message();
    storage_ = std::move(*storage);
    auto options = platform::http::DefaultTransport();
    // No proxy, so loopback requests go straight to the fake servers.
    options.proxy.mode = platform::net::ProxyMode::kNone;
    options.ca_file = certs->ca_file;
    relay_.Client = platform::http::HttpClient(options);
    // The base ends in "/". The routing test checks that the forwarded path still starts with a
    // single slash.
    relay_.UpstreamURL = cp_.running.url() + "/";
    // The lambda captures this and reads now_ on each call, so a test that assigns or advances
    // now_ changes what the Relay sees as the current time.
    relay_.Now = [this] { return now_; };
    served_ = std::make_unique<LocalServer>(relay_.ControlHandler());
    base_ = served_->url();
  }

  // Sends one request and returns the answer, or a default HttpResponse after a failed
  // expectation. A nullopt body sends no body at all. declare=false sets content_length to -1, so
  // the body goes out without a declared length.
  HttpResponse send(const std::string& method, const std::string& path, Headers headers,
                    std::optional<std::string> body = std::string("{}"), bool declare = true) {
    auto request = platform::http::NewRequest(method, base_ + path);
    EXPECT_TRUE(request);
    request->headers = std::move(headers);
    // bytes and reader live in this frame because the request points at reader until Do returns.
    // With no body, reader is never attached.
    const std::string bytes = body.value_or("");
    platform::StringReader reader(bytes);
    if (body) {
      request->body = &reader;
      request->content_length = declare ? static_cast<int64_t>(body->size()) : -1;
    }
    // A 4 MiB cap on the answer that is read, above the 2 MiB control-plane body that the proxy
    // test passes through.
    request->max_response_body = 4 << 20;
    auto answer = client_.Do(platform::Context::Background(), *request);
    EXPECT_TRUE(answer) << answer.error().message();
    return answer ? *answer : HttpResponse{};
  }
  // A POST with an optional credential. X-Agent-Extra lets tests check that headers outside the
  // forwarded set are dropped.
  HttpResponse control(const std::string& path, const std::string& auth = kAgentAuth,
                       std::string body = "{}") {
    Headers h;
    // An empty auth sends no Authorization header, which the credential test expects to give 401.
    if (!auth.empty()) h.Set("Authorization", auth);
    h.Set("X-Agent-Extra", "not for upstream");
    return send("POST", path, std::move(h), std::move(body));
  }
  // A PUT of a part body. Unlike control(), the Authorization header is set even when auth is
  // empty.
  HttpResponse put(const std::string& path, std::string body, const std::string& auth = kAgentAuth,
                   bool declare = true) {
    Headers h;
    h.Set("Authorization", auth);
    return send("PUT", path, std::move(h), std::move(body), declare);
  }

  // The Relay paths of a grant the proxy rewrote for storage parts 1..n.
  std::vector<std::string> issue(int n, int64_t partSize = 1024) { return issue(relay_, n, partSize); }
  // Builds storage part URLs 1..n for the given upload and runs them through relayUploadGrants
  // directly, with no control-plane round trip. It returns the rewritten paths in the order the
  // new grant lists them. Passing a Server lets a test issue tokens on a second instance.
  std::vector<std::string> issue(Server& relay, int n, int64_t partSize = 1024,
                                 const std::string& upload = "up-1") {
    std::vector<std::string> urls;
    for (int i = 1; i <= n; ++i) urls.push_back(storage_->PartURL(upload, i));
    auto body = relay.relayUploadGrants(grantWith(partsFor(urls), partSize).dump(), kAgentAuth);
    EXPECT_TRUE(body) << body.error().message();
    std::vector<std::string> paths;
    const json doc = json::parse(body.value_or("{}"));
    for (const auto& p : doc["transfer_grant"]["fields"]["parts"]) {
      paths.push_back(p["url"]);
    }
    return paths;
  }

  // dir_ is declared first, so it is destroyed last, after storage_ and the servers that use the
  // certificate files in it.
  testing_util::TempDir dir_;
  std::unique_ptr<FakeStorage> storage_;
  ScriptedUpstream cp_;
  Server relay_;
  // Starts at the real time. relay_.Now returns this value unchanged until a test moves it.
  Clock::time_point now_ = Clock::now();
  std::unique_ptr<LocalServer> served_;
  std::string base_;  // where requests go: served_ unless a test serves another Server
  // Redirects are off so any 3xx from the Relay arrives as an answer instead of being followed.
  platform::http::HttpClient client_{platform::http::HttpClient().WithRedirects(false)};
};

// Only the listed agent endpoints are forwarded. A non-empty query, extra segments, a dot in the
// node ID, an unknown action or an encoded slash each give a 404, and nothing reaches the control
// plane.
TEST_F(ControlTest, OnlyTheAgentCallsReachTheControlPlane) {
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/edge/agents/attach", 200},
      {"/edge/agents/node-1/heartbeat", 200},
      {"/edge/agents/node_1/stop", 200},
      {"/edge/agents/n1/validations/poll", 200},
      {"/edge/agents/n1/validations/draft-1/item-1", 200},
      {"/edge/agents/n1/submissions/poll", 200},
      {"/edge/agents/n1/submissions/d/i/complete", 200},
      {"/edge/agents/n1/submissions/d/i/failed", 200},
      {"/edge/agents/attach?x=1", 404},
      {"/edge/agents/attach?", 200},  // an empty query is no query
      {"/edge/agents/attach/more", 404},
      {"/edge/agents/node.1/heartbeat", 404},
      {"/edge/agents/n1/submissions/d/i/delete", 404},
      {"/edge/agents/n1/validations/d/i/extra", 404},
      {"/edge/agents/%6e1/heartbeat", 200},  // the decoded path is what is tested
      {"/edge/agents/n%2F1/heartbeat", 404},
  };
  // Counts only the cases expected to pass through. After each one the control plane must have
  // seen exactly this many requests, which also proves that the 404 cases added none.
  size_t forwarded = 0;
  for (const auto& c : cases) {
    auto answer = control(c.path, kAgentAuth, R"({"k":"v"})");
    EXPECT_EQ(answer.status_code, c.status) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(answer.body, "404 page not found\n") << c.path;
      continue;
    }
    // A forwarded answer carries Cache-Control no-store. The upstream request keeps the body and
    // Authorization, gets a JSON Content-Type, and loses X-Agent-Extra.
    EXPECT_EQ(answer.headers.Get("Cache-Control"), "no-store");
    auto seen = cp_.Requests();
    ASSERT_EQ(seen.size(), ++forwarded) << c.path;
    EXPECT_EQ(seen.back().body, R"({"k":"v"})");
    EXPECT_EQ(seen.back().headers.Get("Authorization"), kAgentAuth);
    EXPECT_EQ(seen.back().headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(seen.back().headers.Has("X-Agent-Extra"));
  }
  // The path of the first case as forwarded. The base ends in "/", so a doubled slash would show
  // up here.
  EXPECT_EQ(cp_.Requests()[0].path, "/edge/agents/attach");  // trailing slashes of the base dropped
}

// Any non-empty token after "Bearer " is passed to the control plane. A missing header, a
// lowercase scheme, another scheme or no token gives 401 with nosniff, and nothing is forwarded.
TEST_F(ControlTest, CredentialShapeAndBodyLimit) {
  // The control plane judges the token; a field's trailing blanks never
  // reach the Relay, so "Bearer " alone arrives as "Bearer".
  EXPECT_EQ(control("/edge/agents/attach", "Bearer x").status_code, 200);
  for (std::string auth : {"", "bearer agent-7", "Basic YTpi", "Bearer", "Bearer "}) {
    auto answer = control("/edge/agents/attach", auth);
    EXPECT_EQ(answer.status_code, 401) << auth;
    EXPECT_EQ(answer.body, "agent credential required\n");
    EXPECT_EQ(answer.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  // 65536 bytes is the largest body accepted, and one more byte gives 413. Only "Bearer x" and
  // this 65536-byte body are forwarded in the whole test, hence two upstream requests.
  EXPECT_EQ(control("/edge/agents/attach", kAgentAuth, std::string(65536, 'x')).status_code, 200);
  auto big = control("/edge/agents/attach", kAgentAuth, std::string(65537, 'x'));
  EXPECT_EQ(big.status_code, 413);
  EXPECT_EQ(big.body, "request too large\n");
  EXPECT_EQ(cp_.Requests().size(), 2u);
}

// For each listed status, the control plane's JSON body comes back unchanged, with the same status
// and marked no-store.
TEST_F(ControlTest, ControlPlaneAnswersPassThroughOrBecome502) {
  for (int status : {401, 404, 409, 503}) {
    cp_.status = status;
    cp_.body = R"({"error":"nope"})";
    auto answer = control("/edge/agents/n1/submissions/d/i/prepare");  // not rewritten
    EXPECT_EQ(answer.status_code, status);
    EXPECT_EQ(answer.body, cp_.body);
    EXPECT_EQ(answer.headers.Get("Cache-Control"), "no-store");
    EXPECT_EQ(answer.headers.Get("Content-Type"), "application/json");
  }
  // A redirect from the control plane is not followed. The Relay answers with its own error body
  // instead.
  cp_.status = 302;
  cp_.location = cp_.running.url("/elsewhere");
  EXPECT_EQ(control("/edge/agents/attach").body, "invalid upstream response\n");
  cp_.status = 200;
  cp_.location.clear();
  // 2 MiB of spaces passes through, and one more byte gives 502, so the upstream answer limit is
  // exactly 2 << 20 bytes.
  cp_.body = std::string(2 << 20, ' ');
  EXPECT_EQ(control("/edge/agents/attach").status_code, 200);
  cp_.body += " ";
  auto tooLong = control("/edge/agents/attach");
  EXPECT_EQ(tooLong.status_code, 502);
  EXPECT_EQ(tooLong.body, "invalid upstream response\n");

  // The temporary socket refuses connections, so the dial fails and the Relay reports the control
  // plane unavailable. An unparseable base URL instead gives "invalid upstream".
  relay_.UpstreamURL = "http://127.0.0.1:" + std::to_string(testing_util::LoopbackSocket(
                           testing_util::LoopbackSocket::Mode::kRefuse).port());
  EXPECT_EQ(control("/edge/agents/attach").body, "control plane unavailable\n");
  relay_.UpstreamURL = "http://[::1";
  EXPECT_EQ(control("/edge/agents/attach").body, "invalid upstream\n");
}

// A prepare answer with uploaded true passes through byte for byte, indentation included. An
// answer with no grant becomes a 502. In a grant, each storage URL becomes /v1/upload-parts/ plus
// 48 lowercase hex characters, with one distinct token per part.
TEST_F(ControlTest, PrepareAnswersAreRewrittenToRelayPaths) {
  cp_.body = json{{"uploaded", true}, {"note", "<&>"}}.dump(2);
  EXPECT_EQ(control("/edge/agents/n1/submissions/d/i/prepare").body, cp_.body);  // byte for byte

  cp_.body = json{{"uploaded", false}}.dump();
  auto none = control("/edge/agents/n1/submissions/d/i/prepare");
  EXPECT_EQ(none.status_code, 502);
  EXPECT_EQ(none.body, "invalid or exhausted upload grants\n");

  cp_.body = grantWith(partsFor({storage_->PartURL("up-1", 1), storage_->PartURL("up-1", 2)}))
                 .dump();
  auto answer = control("/edge/agents/n1/submissions/d/i/prepare");
  ASSERT_EQ(answer.status_code, 200);
  json got = json::parse(answer.body);
  EXPECT_EQ(got["transfer_grant"]["fields"]["upload_id"], "up-1");
  std::set<std::string> seen;
  for (const auto& p : got["transfer_grant"]["fields"]["parts"]) {
    EXPECT_TRUE(RE2::FullMatch(p["url"].get<std::string>(), "/v1/upload-parts/[0-9a-f]{48}"))
        << p["url"];
    seen.insert(p["url"]);
  }
  EXPECT_EQ(seen.size(), 2u);
  // Each rewritten part adds one entry to controlUploads: two parts, two entries.
  EXPECT_EQ(relay_.controlUploads.size(), 2u);
}

// Each case calls relayUploadGrants alone on a cleared map. A refused grant must leave the map
// empty even when some of its parts were valid, so a grant is taken whole or not at all.
TEST_F(ControlTest, GrantsOutsideTheLimitsAreRefusedWhole) {
  const std::string url = "https://storage.example/b/o?partNumber=1&X-Sig=abc";
  // Formats the fixture clock plus d as RFC 3339, so the expiries are relative to the Relay's own
  // time.
  const auto in = [&](auto d) { return platform::FormatRFC3339(now_ + d); };
  struct Case {
    std::string name;
    json body;
    bool ok;
  };
  // The limits these cases show are 1 to 10000 parts and an integer part size from 1 to 5 GiB. An
  // expiry, when given, must parse as a date, must not have passed and must not be the far date
  // listed. Every part must be an object whose URL is https with a host and has no user
  // information or fragment.
  const std::vector<Case> cases = {
      {"10000 parts", grantWith(manyParts(10000)), true},
      {"10001 parts", grantWith(manyParts(10001)), false},
      {"no parts", grantWith(json::array()), false},
      {"parts not an array", grantWith(json::object()), false},
      {"no grant", json{{"uploaded", false}}, false},
      {"not an object", json::array(), false},
      {"5 GiB parts", grantWith(partsFor({url}), 5368709120), true},
      {"5 GiB + 1", grantWith(partsFor({url}), 5368709121), false},
      {"fractional size", grantWith(partsFor({url}), 1.5), false},
      {"zero size", grantWith(partsFor({url}), 0), false},
      {"size as text", grantWith(partsFor({url}), "1024"), false},
      {"expired", grantWith(partsFor({url}), 1024, in(-1s)), false},
      {"expiry not a date", grantWith(partsFor({url}), 1024, "tomorrow"), false},
      {"expiry beyond the clock", grantWith(partsFor({url}), 1024, "4054-01-15T09:00:00Z"), false},
      {"http storage", grantWith(partsFor({url, "http://storage.example/b/o"})), false},
      {"user information", grantWith(partsFor({url, "https://u:p@storage.example/b/o"})), false},
      {"fragment", grantWith(partsFor({url, "https://storage.example/b/o#f"})), false},
      {"no host", grantWith(partsFor({url, "https:///b/o"})), false},
      {"part not an object", grantWith(json::array({json::object({{"url", url}}), 7})), false},
  };
  for (const auto& c : cases) {
    relay_.controlUploads.clear();
    auto got = relay_.relayUploadGrants(c.body.dump(), kAgentAuth);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(relay_.controlUploads.empty(), !c.ok) << c.name;
  }
}

// Relay tokens live at most one hour. No expiry gives now plus 1h, a later expiry is cut down to
// now plus 1h, and an earlier one is kept.
TEST_F(ControlTest, TokensExpireWithinTheHourAndTheMapStaysBounded) {
  const std::string url = "https://storage.example/b/o?partNumber=1";
  // Clears the map first, so begin() is the single token of this one-part grant.
  const auto expiryOf = [&](std::optional<std::string> at) {
    relay_.controlUploads.clear();
    EXPECT_TRUE(relay_.relayUploadGrants(grantWith(partsFor({url}), 1024, at).dump(), kAgentAuth));
    return relay_.controlUploads.begin()->second.Expires;
  };
  EXPECT_EQ(expiryOf(std::nullopt), now_ + 1h);
  EXPECT_EQ(expiryOf(platform::FormatRFC3339(now_ + 3h)), now_ + 1h);
  // The expiry is read as written: whole seconds of the grant's own clock.
  auto soon = now_ + 1min;
  EXPECT_EQ(expiryOf(platform::FormatRFC3339(soon)), soon);

  // The map holds 10000 + 9999 = 19999 tokens. A further 2-part grant would make 20001 and is
  // refused, while a 1-part grant makes 20000 and is accepted, so 20000 live tokens is the cap.
  // Once the 9999 tokens with the 10-minute expiry have lapsed they are pruned, and the final 2
  // parts give 10000 + 1 + 2 = 10003.
  relay_.controlUploads.clear();
  ASSERT_TRUE(relay_.relayUploadGrants(grantWith(manyParts(10000)).dump(), kAgentAuth));
  ASSERT_TRUE(relay_.relayUploadGrants(grantWith(manyParts(9999), 1024,
                                                 platform::FormatRFC3339(now_ + 10min))
                                           .dump(),
                                       kAgentAuth));
  EXPECT_FALSE(relay_.relayUploadGrants(grantWith(manyParts(2)).dump(), kAgentAuth));
  EXPECT_TRUE(relay_.relayUploadGrants(grantWith(manyParts(1)).dump(), kAgentAuth));
  now_ += 11min;  // the 9999 have expired and go at the next grant
  EXPECT_TRUE(relay_.relayUploadGrants(grantWith(manyParts(2)).dump(), kAgentAuth));
  EXPECT_EQ(relay_.controlUploads.size(), 10003u);
}

// A token is tied to the credential that received the grant. A changed case, an extra space,
// another token or no token gets 403 with the same body as an unknown token, and none of these
// reach storage.
TEST_F(ControlTest, PartsReachStorageOnlyWithTheGrantsOwnCredential) {
  auto paths = issue(1);
  auto body = testing_util::RandomBytes(1024, 3);
  for (std::string wrong : {"Bearer AGENT-7", "Bearer  agent-7", "Bearer agent-8", ""}) {
    auto answer = put(paths[0], body, wrong);
    EXPECT_EQ(answer.status_code, 403) << wrong;
    EXPECT_EQ(answer.body, kUnavailable);
  }
  // A well-formed path with a token that was never issued gets the same 403.
  EXPECT_EQ(put("/v1/upload-parts/" + std::string(48, 'a'), body).status_code, 403);

  // Storage's ETag and Cache-Control no-store reach the Agent, and the body is empty.
  auto ok = put(paths[0], body);
  EXPECT_EQ(ok.status_code, 200);
  EXPECT_EQ(ok.headers.Get("ETag"), FakeStorage::ETagFor(body));
  EXPECT_EQ(ok.headers.Get("Cache-Control"), "no-store");
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(put(paths[0], body).status_code, 200);  // a token carries any number of uploads
  // Storage gets the part without the Agent's Authorization, as an octet stream with a declared
  // length of 1024 and the exact bytes, checked by SHA-256.
  auto seen = storage_->PartRequests("up-1", 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].headers.Has("Authorization"));
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[0].content_length, 1024);
  EXPECT_EQ(seen[0].body_sha256, platform::Sha256Hex(body));

  // One nanosecond past the token's Expires, the same PUT is refused. Storage's count stays at the
  // two earlier uploads.
  now_ = relay_.controlUploads.begin()->second.Expires + 1ns;
  EXPECT_EQ(put(paths[0], body).body, kUnavailable);
  EXPECT_EQ(storage_->Requests().size(), 2u);
}

// With a 100-byte grant, an empty body, a body larger than part_size_bytes or a body with no
// declared length gets 400 before storage. Only the exact-size case reaches storage, hence the
// single storage request.
TEST_F(ControlTest, PartSizeMustBeDeclaredAndWithinTheGrant) {
  auto paths = issue(1, 100);
  struct Case {
    std::string name;
    size_t size;
    bool declare;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"empty", 0, true, 400},
                                         {"exactly the part size", 100, true, 200},
                                         {"one byte more", 101, true, 400},
                                         {"chunked", 50, false, 400}}) {
    auto answer = put(paths[0], std::string(c.size, 'p'), kAgentAuth, c.declare);
    EXPECT_EQ(answer.status_code, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, "invalid part size\n") << c.name;
    }
  }
  EXPECT_EQ(storage_->Requests().size(), 1u);
}

// Four parts, each scripted with a different storage answer. The 403 passes through; the 307 and
// the bare scripted 200 become 502s; the 201 with a 3 MiB receipt still passes, carrying the
// stored part's ETag.
TEST_F(ControlTest, StorageReceiptsReachTheAgentOrBecome502) {
  auto paths = issue(4);
  storage_->Script("up-1", 1, {testing_util::Answer(403)});
  storage_->Script("up-1", 2, {testing_util::Answer(307, "https://elsewhere.example/")});
  storage_->Script("up-1", 3, {testing_util::Answer(200)});
  storage_->Script("up-1", 4, {testing_util::Accept(201, std::string(3 << 20, 'r'))});
  auto denied = put(paths[0], "part");
  EXPECT_EQ(denied.status_code, 403);
  // A non-2xx storage answer is passed on with an ETag header that is present but empty.
  EXPECT_TRUE(denied.headers.Has("ETag"));
  EXPECT_EQ(denied.headers.Get("ETag"), "");
  EXPECT_EQ(denied.body, "");
  for (int i : {1, 2}) {
    auto answer = put(paths[i], "part");
    EXPECT_EQ(answer.status_code, 502) << i;
    EXPECT_EQ(answer.body, "invalid storage receipt\n") << i;
  }
  auto long_receipt = put(paths[3], "part");  // a long receipt is cut, not an error
  EXPECT_EQ(long_receipt.status_code, 201);
  EXPECT_EQ(long_receipt.headers.Get("ETag"), FakeStorage::ETagFor("part"));
}

// For capacity 1, and for capacity 0, which the test expects to give 8 slots, every slot is held
// in storage. One more PUT then gets 429 with Retry-After 1. Releasing one held part frees a slot
// for that waiting part.
TEST_F(ControlTest, BusySlotsAnswer429AndFreeUpWhenAPartEnds) {
  for (int capacity : {1, 0}) {
    SCOPED_TRACE(capacity);
    Server fresh;  // slots are fixed when the first part comes
    fresh.Client = relay_.Client;
    fresh.MaxConcurrentUploads = capacity;
    LocalServer served(fresh.ControlHandler());
    base_ = served.url();
    const std::string upload = "busy-" + std::to_string(capacity);
    // Each round uses its own upload ID, so storage scripts and held counts from the two rounds do
    // not mix. The 9 tokens cover up to 8 held parts plus the busy one.
    auto paths = issue(fresh, 9, 1024, upload);
    size_t slots = capacity == 1 ? 1 : 8;
    for (size_t i = 1; i <= slots; ++i) storage_->Script(upload, i, {testing_util::Held()});
    std::vector<std::thread> held;
    // The threads capture paths, held and the fixture by reference. All of them are joined before
    // the round ends.
    for (size_t i = 0; i < slots; ++i) held.emplace_back([&, i] { put(paths[i], "part"); });
    ASSERT_TRUE(storage_->WaitHeld(upload, slots, 10s));
    auto busy = put(paths[slots], "part");
    EXPECT_EQ(busy.status_code, 429);
    EXPECT_EQ(busy.headers.Get("Retry-After"), "1");
    EXPECT_EQ(busy.body, "upload capacity busy\n");
    storage_->Release(upload, 1);
    // The join waits until the first put has returned, so its handler has ended and the slot is
    // back before the retry.
    held[0].join();
    EXPECT_EQ(put(paths[slots], "part").status_code, 200);
    for (size_t i = 2; i <= slots; ++i) storage_->Release(upload, i);
    for (size_t i = 1; i < held.size(); ++i) held[i].join();
  }
}

// With one slot, an Agent declares 1000 bytes, sends only a few, and closes its connection. The
// Relay must end its storage request and give the slot back.
TEST_F(ControlTest, AnAgentThatLeavesMidPartFreesItsSlot) {
  relay_.MaxConcurrentUploads = 1;
  auto paths = issue(1);
  {
    // A raw connection lets the body stop short. Leaving the scope closes the socket mid-body.
    testing_util::RawConn agent(served_->port());
    agent.Send("PUT " + paths[0] + " HTTP/1.1\r\nHost: relay\r\nAuthorization: " + kAgentAuth +
               "\r\nContent-Length: 1000\r\n\r\nonly some bytes");
    // Waits until storage has begun receiving the part, so the slot is held before the Agent
    // leaves.
    ASSERT_TRUE(testing_util::WaitUntil([&] { return !storage_->Requests().empty(); }));
  }
  ASSERT_TRUE(storage_->WaitIdle(10s));
  // Storage saw the request either abandoned or never answered with a status.
  EXPECT_TRUE(storage_->Requests()[0].abandoned || storage_->Requests()[0].status == 0);
  // The slot comes back once the Relay's handler has seen the storage
  // request fail; until then a part may still be told to come back.
  EXPECT_TRUE(testing_util::WaitUntil(
      [&] { return put(paths[0], std::string(1000, 'x')).status_code == 200; }));
}

// With one slot, a part whose storage fails gives the slot back, and so do
// parts in flight when the Relay shuts down: one that storage answers within
// the shutdown deadline reaches the Agent, one that storage holds past it is
// cancelled when the server closes.
TEST_F(ControlTest, SlotsComeBackWhenStorageFailsAndWhenTheRelayStops) {
  // One slot throughout, so each successful PUT shows the previous one gave its slot back.
  relay_.MaxConcurrentUploads = 1;
  auto paths = issue(3);
  storage_->Script("up-1", 1, {testing_util::Answer(500)});
  // Storage's 500 is passed on. The immediate 200 that follows proves the failed part freed the
  // only slot.
  EXPECT_EQ(put(paths[0], "part").status_code, 500);
  EXPECT_EQ(put(paths[0], "part").status_code, 200);

  for (bool answeredInTime : {true, false}) {
    SCOPED_TRACE(answeredInTime);
    // Part 2 for the round answered in time and part 3 for the cancelled round, so each round has
    // a fresh storage script.
    const int part = answeredInTime ? 2 : 3;
    storage_->Script("up-1", part, {testing_util::Held()});
    auto request = platform::http::NewRequest("PUT", base_ + paths[part - 1]);
    ASSERT_TRUE(request);
    request->headers.Set("Authorization", kAgentAuth);
    request->body_bytes = "part";
    std::thread agent([&] {
      auto answer = client_.Do(platform::Context::Background(), *request);
      // In time the Agent has storage's receipt; otherwise the connection
      // closes with the server and the Agent retries elsewhere.
      if (answeredInTime) {
        EXPECT_TRUE(answer && answer->status_code == 200);
      }
    });
    // Waits for one held part; the previous round's part has already ended.
    ASSERT_TRUE(storage_->WaitHeld("up-1", 1, 10s));
    std::thread storageAnswers;
    if (answeredInTime) {
      // Storage answers 100 ms into the shutdown, so Shutdown has to wait for the part in flight.
      // With a 10 s grace it completes; with 200 ms and no release it fails.
      storageAnswers = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        storage_->Release("up-1", part);
      });
    }
    auto grace = platform::Context::WithTimeout(platform::Context::Background(),
                                                answeredInTime ? 10s : 200ms);
    auto stopped = served_->server->Shutdown(grace);
    EXPECT_EQ(stopped.has_value(), answeredInTime);
    // Close ends the connection that is still open, which cancels the held storage request and
    // lets the agent thread return.
    served_->server->Close();
    agent.join();
    if (storageAnswers.joinable()) storageAnswers.join();
    ASSERT_TRUE(storage_->WaitIdle(10s));
    EXPECT_EQ(storage_->PartRequests("up-1", part).back().abandoned, !answeredInTime);
    // With one slot, a successful try_acquire proves that the handler released the slot in both
    // rounds. Releasing it again leaves the count as it was for the next round.
    ASSERT_TRUE(relay_.uploadSlots->try_acquire()) << "the slot is still held";
    relay_.uploadSlots->release();
    // The next Relay run serves the same grants.
    served_ = std::make_unique<LocalServer>(relay_.ControlHandler());
    base_ = served_->url();
  }
}

// The gateway's second listener carries parts only, and its parts count
// against the same slots and tokens as the first listener's.
TEST_F(ControlTest, PartOnlyRouterSharesTokensAndSlots) {
  // One slot, shared by the control handler and the parts-only handler of the same relay_.
  relay_.MaxConcurrentUploads = 1;
  LocalServer partsOnly(relay_.UploadPartHandler());
  auto paths = issue(2);
  storage_->Script("up-1", 1, {testing_util::Held()});
  // This part goes through served_, the control handler, and holds the only slot.
  std::thread held([&] { EXPECT_EQ(put(paths[0], "part").status_code, 200); });
  ASSERT_TRUE(storage_->WaitHeld("up-1", 1, 10s));

  // From here on requests go to the parts-only listener. It sees the slot as busy and accepts a
  // token issued on the other listener.
  base_ = partsOnly.url();
  auto busy = put(paths[1], "part");
  EXPECT_EQ(busy.status_code, 429);
  EXPECT_EQ(busy.body, "upload capacity busy\n");
  // The parts-only router has no /health and no control routes, and no control request reaches the
  // control plane.
  EXPECT_EQ(send("GET", "/health", {}, std::nullopt).status_code, 404);
  EXPECT_EQ(control("/edge/agents/attach").status_code, 404);
  EXPECT_TRUE(cp_.Requests().empty());

  storage_->Release("up-1", 1);
  held.join();
  auto ok = put(paths[1], "part");
  EXPECT_EQ(ok.status_code, 200);
  EXPECT_EQ(ok.headers.Get("ETag"), FakeStorage::ETagFor("part"));
}

TEST_F(ControlTest, HealthAnswersTheControlRole) {
  auto answer = send("GET", "/health", {}, std::nullopt);
  EXPECT_EQ(answer.status_code, 200);
  EXPECT_EQ(answer.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(answer.body, R"({"status":"ok","role":"relay","mode":"control"})");
  // 47 bytes fixes the compact form: no spaces and no trailing newline.
  EXPECT_EQ(answer.body.size(), 47u);
}

}  // namespace
}  // namespace relay

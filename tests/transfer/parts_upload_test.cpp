// The part uploader over real HTTPS against the storage stand-in, and over
// loopback HTTP against a Relay stand-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/http/client.h"
#include "platform/os/file.h"
#include "testing/certs.h"
#include "testing/fake_storage.h"
#include "testing/local_server.h"
#include "testing/net.h"
#include "testing/testing.h"
#include "transfer/parts.h"

namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ContextPtr;
using platform::http::HttpClient;
using platform::http::HttpClientOptions;
using testing_util::Accept;
using testing_util::Answer;
using testing_util::FakeStorage;
using testing_util::Held;
using testing_util::StorageAnswer;
using transfer::PartGrant;
using transfer::PartReceipt;
using transfer::PartUploader;

// Bound on every wait for something that should happen soon.
constexpr auto kBound = 20s;

// Fresh random bytes on each run, so an ETag or hash can only match if the right bytes were sent.
std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  platform::RandomBytes(s.data(), n);
  return s;
}

// Passes every exchange to a real transport and counts them.
class CountingTransport : public platform::http::HttpTransport {
 public:
  // Wraps a real transport so a test can count how many exchanges a client attempted.
  explicit CountingTransport(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}
  platform::Result<platform::http::HttpResponse> RoundTrip(
      const ContextPtr& ctx, const platform::http::HttpRequest& request) override {
    // The count goes up before the inner call, so an attempt that gets no answer, such as a
    // refused connection, still counts.
    ++count;
    return inner_->RoundTrip(ctx, request);
  }
  // Atomic because parts are sent from several threads at once.
  std::atomic<int> count{0};

 private:
  std::shared_ptr<HttpTransport> inner_;
};

// Certificates, the storage stand-in and a client that trusts it, shared by
// the tests; every test uses upload IDs of its own.
class PartUploadTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite and fails it if the certificates or the storage server
  // cannot be made.
  static void SetUpTestSuite() {
    // Made once per process: the platform's default client, built on first
    // use, keeps trusting the CA it first read.
    static const auto certs = testing_util::MakeTestCertificates(Dir());
    ASSERT_TRUE(certs) << certs.error().message();
    certs_ = *certs;
    // Being static, the environment change lasts for the rest of the process. SSL_CERT_FILE points
    // at the test CA for the platform's default client, and the proxy variables are unset so
    // loopback requests go straight to the servers.
    static const testing_util::ScopedEnv env({{"SSL_CERT_FILE", certs_.ca_file},
                                              {"HTTPS_PROXY", std::nullopt},
                                              {"https_proxy", std::nullopt},
                                              {"HTTP_PROXY", std::nullopt},
                                              {"http_proxy", std::nullopt}});
    auto storage = FakeStorage::Start(certs_);
    ASSERT_TRUE(storage) << storage.error().message();
    // release hands ownership of the storage server to the raw pointer, which TearDownTestSuite
    // deletes.
    storage_ = storage->release();
  }
  // Stops the storage server once the suite is done. Resetting the pointer lets a later setup in
  // the same process start a fresh one.
  static void TearDownTestSuite() {
    delete storage_;
    storage_ = nullptr;
  }

  // Function-static, so one directory holds the certificate files and every test's data for as
  // long as the process runs.
  static testing_util::TempDir& Dir() {
    static testing_util::TempDir dir;
    return dir;
  }

  // Starts from the default transport options, then clears the proxy settings taken from the
  // environment and trusts the test CA by file. Clients built from these options do not depend on
  // the process environment.
  static HttpClientOptions Options() {
    HttpClientOptions options = platform::http::DefaultTransport();
    options.proxy.env = {};
    options.ca_file = certs_.ca_file;
    return options;
  }

  // An uploader on a client of its own that trusts the test CA; short retry
  // waits unless a test is about them.
  static PartUploader Uploader() {
    PartUploader u;
    u.Client = HttpClient(Options());
    u.RetryDelay = 1ms;
    return u;
  }

  // Writes data to a file and opens it for positioned reads.
  static platform::os::File OpenFile(const std::string& name, const std::string& data) {
    // Write returns the path of the written file, which is then opened for reading.
    auto file = platform::os::File::OpenRead(Dir().Write(name, data));
    EXPECT_TRUE(file) << file.error().message();
    return std::move(*file);
  }

  // One grant per number, each pointing at the storage server's URL for that upload ID and part,
  // in the order given.
  static std::vector<PartGrant> Grants(const std::string& upload_id, std::vector<int64_t> numbers) {
    std::vector<PartGrant> grants;
    for (int64_t n : numbers) grants.push_back({n, storage_->PartURL(upload_id, n)});
    return grants;
  }

  // Runs Upload on another thread, so the test can steer the storage.
  static std::future<platform::Result<std::vector<PartReceipt>>> StartUpload(
      PartUploader u, ContextPtr ctx, platform::ReaderAt* reader, int64_t size, int64_t part_size,
      std::vector<PartGrant> grants) {
    // The lambda copies the uploader, context and grants, and is mutable so Upload runs on its own
    // copy. The reader is only a pointer, so the file must outlive the upload; each test waits for
    // the future before its file goes out of scope.
    return std::async(std::launch::async, [=]() mutable {
      return u.Upload(ctx, reader, size, part_size, grants);
    });
  }

  // Set up once in SetUpTestSuite and shared by every test in the suite.
  static testing_util::TestCertificates certs_;
  static FakeStorage* storage_;
};

testing_util::TestCertificates PartUploadTest::certs_;
FakeStorage* PartUploadTest::storage_ = nullptr;

TEST_F(PartUploadTest, EveryPartArrivesExactlyOnceWithItsBytes) {
  const int64_t kPart = 1 << 20;
  // 5 MiB plus 7 bytes at 1 MiB per part makes six parts, the sixth holding only 7 bytes.
  const std::string data = RandomBytes(5 * kPart + 7);  // six parts, the last of 7 bytes
  auto file = OpenFile("exact.bin", data);
  PartUploader u = Uploader();
  u.Concurrency = 3;
  std::vector<int64_t> sent;  // calls never overlap, so no lock is needed
  // Sent is checked below to give non-decreasing values that end at the file size, a running byte
  // total.
  u.Sent = [&](int64_t n) { sent.push_back(n); };
  auto got = u.Upload(Context::Background(), &file, static_cast<int64_t>(data.size()), kPart,
                      Grants("exact", {3, 1, 2, 6, 5, 4}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
  EXPECT_EQ(sent.back(), static_cast<int64_t>(data.size()));

  // Receipts come back ordered by part number, 1 to 6, even though the grants were given
  // scrambled.
  ASSERT_EQ(got->size(), 6u);
  for (int64_t n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    // Part n starts at byte (n - 1) * kPart; substr clips the sixth to its 7 bytes.
    std::string part = data.substr(static_cast<size_t>((n - 1) * kPart), kPart);
    EXPECT_EQ((*got)[n - 1], (PartReceipt{n, FakeStorage::ETagFor(part)}));
    EXPECT_EQ((*got)[n - 1].etag.front(), '"');  // quotes kept
    auto requests = storage_->PartRequests("exact", n);
    // Exactly one request per part: nothing was retried or sent twice.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.content_length, static_cast<int64_t>(part.size()));
    EXPECT_EQ(r.body_bytes, static_cast<int64_t>(part.size()));
    EXPECT_EQ(r.body_sha256, platform::Sha256Hex(part));
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/octet-stream");
    // A direct storage URL never gets the Authorization header.
    EXPECT_FALSE(r.headers.Has("Authorization"));
    EXPECT_EQ(r.status, 200);
  }
  // Joining the six stored parts gives back the file, so no part was lost, shifted or swapped.
  EXPECT_EQ(storage_->Assemble("exact", 6), data);
}

TEST_F(PartUploadTest, DefaultClientIsUsedWhenNoneIsSet) {
  auto file = OpenFile("default.bin", "abcdefghij");
  // This upload succeeds only because SetUpTestSuite pointed SSL_CERT_FILE at the test CA.
  PartUploader u;  // no Client: the platform's default, trusting SSL_CERT_FILE
  auto got = u.Upload(Context::Background(), &file, 10, 4, Grants("default", {1, 2, 3}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(storage_->Assemble("default", 3), "abcdefghij");
  // 10 bytes at 4 splits into abcd, efgh and ij, so the last receipt is part 3 with the ETag for
  // "ij".
  EXPECT_EQ(got->back(), (PartReceipt{3, FakeStorage::ETagFor("ij")}));
}

TEST_F(PartUploadTest, PartsStartInGrantOrder) {
  auto file = OpenFile("order.bin", "abcdefghij");
  PartUploader u = Uploader();
  // With one part at a time, the storage server sees requests in grant order 2, 3, 1, yet the
  // first receipt returned is still part 1.
  u.Concurrency = 1;
  auto got = u.Upload(Context::Background(), &file, 10, 4, Grants("order", {2, 3, 1}));
  ASSERT_TRUE(got) << got.error().message();
  std::vector<int64_t> arrived;
  for (const auto& r : storage_->Requests()) {
    if (r.upload_id == "order") arrived.push_back(r.part_number);
  }
  EXPECT_EQ(arrived, (std::vector<int64_t>{2, 3, 1}));
  EXPECT_EQ((*got)[0].part_number, 1);
}

TEST_F(PartUploadTest, NoMorePartsInFlightThanConcurrency) {
  auto file = OpenFile("bound.bin", "abcdefghij");
  const std::string id = "bound";
  // 10 bytes at a part size of 2 makes five parts, and each one is scripted to hold its request.
  for (int64_t n = 1; n <= 5; ++n) storage_->Script(id, n, {Held()});
  // The request log is shared by every test, so the check below counts only requests made after
  // this point.
  const size_t before = storage_->Requests().size();
  PartUploader u = Uploader();
  u.Concurrency = 2;
  auto upload = StartUpload(u, Context::Background(), &file, 10, 2, Grants(id, {1, 2, 3, 4, 5}));
  ASSERT_TRUE(storage_->WaitHeld(id, 2, kBound));  // two in flight at once
  std::this_thread::sleep_for(200ms);           // room for a third that must not come
  EXPECT_EQ(storage_->Requests().size() - before, 2u);
  // Releasing all five, including parts not yet sent, ends each hold; the remaining parts then go
  // through with the scripted 200 and ETag.
  for (int64_t n = 1; n <= 5; ++n) storage_->Release(id, n);
  ASSERT_EQ(upload.wait_for(kBound), std::future_status::ready);
  auto got = upload.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(storage_->Assemble(id, 5), "abcdefghij");
  // The most requests the server saw at once for this upload equals the concurrency of 2.
  EXPECT_EQ(storage_->MaxActive(id), 2u);
}

TEST_F(PartUploadTest, RetriesOnlyWhatMayPass) {
  const std::string fail503 = "part 1 upload failed (status 503)";
  struct Case {
    std::string name;
    std::vector<StorageAnswer> script;  // then 200 with ETag
    int attempts;
    std::string want;  // "" for success
    size_t requests;
  };
  // A 503 that carries an ETag must still count as a failure, not a receipt.
  StorageAnswer etag503 = Answer(503);
  etag503.etag = true;
  // Attempts of 0 means the default, which the "503 three times" case shows is 3 requests. 408,
  // 429 and 5xx answers are retried. 403, 404, a 200 without an ETag and any redirect end the part
  // after one request. A 3 MiB answer body does not stop a 200 with an ETag from passing.
  const std::vector<Case> cases = {
      {"503 503 200", {Answer(503), Answer(503)}, 0, "", 3},
      {"503 three times", {Answer(503), Answer(503), Answer(503)}, 0, fail503, 3},
      {"503 with ETag is no receipt", {etag503, etag503, etag503}, 0, fail503, 3},
      {"408 429 500 599 then 201", {Answer(408), Answer(429), Answer(500), Answer(599),
                                    Accept(201)}, 5, "", 5},
      {"503 with one attempt", {Answer(503)}, 1, fail503, 1},
      {"403 is final", {Answer(403)}, 0, "part 1 upload failed (status 403)", 1},
      {"404 is final", {Answer(404)}, 0, "part 1 upload failed (status 404)", 1},
      {"200 without ETag is final", {Answer(200)}, 0,
       "part 1 upload failed (status 200)", 1},
      {"307 is not followed", {Answer(307, "SELF")}, 0,
       "part 1 upload failed (status 307)", 1},
      {"301 is not followed", {Answer(301, "SELF")}, 0,
       "part 1 upload failed (status 301)", 1},
      {"long answer body is dropped", {Accept(200, std::string(3 << 20, 'b'))}, 0, "", 1},
  };
  auto file = OpenFile("retry.bin", "retry!");
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "retry-" + std::to_string(i);
    // The cases are const, so the script is copied before "SELF" is replaced with the part's own
    // URL.
    auto script = c.script;
    // A redirect points back at the part's own URL: following it would show.
    for (auto& answer : script) {
      if (answer.location == "SELF") answer.location = storage_->PartURL(id, 1);
    }
    storage_->Script(id, 1, script);
    PartUploader u = Uploader();
    u.Attempts = c.attempts;
    // 6 bytes at a part size of 6 is a single part.
    auto got = u.Upload(Context::Background(), &file, 6, 6, Grants(id, {1}));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->at(0), (PartReceipt{1, FakeStorage::ETagFor("retry!")}));
      EXPECT_EQ(storage_->Assemble(id, 1), "retry!");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
    // Waits until the server has finished with every expected request before counting them.
    ASSERT_TRUE(storage_->WaitFinished(id, c.requests, kBound));
    auto requests = storage_->PartRequests(id, 1);
    EXPECT_EQ(requests.size(), c.requests);
    // Every attempt, retries included, sends the whole part body again.
    for (const auto& r : requests) EXPECT_EQ(r.body_sha256, platform::Sha256Hex("retry!"));
  }
}

TEST_F(PartUploadTest, RetryWaitsDoubleFrom250ms) {
  auto file = OpenFile("backoff.bin", "wait");
  storage_->Script("backoff", 1, {Answer(503), Answer(503)});
  PartUploader u = Uploader();
  // A RetryDelay of 0 selects the default waits, which this test measures.
  u.RetryDelay = 0ms;  // the default
  auto got = u.Upload(Context::Background(), &file, 4, 4, Grants("backoff", {1}));
  ASSERT_TRUE(got) << got.error().message();
  auto requests = storage_->PartRequests("backoff", 1);
  ASSERT_EQ(requests.size(), 3u);
  // The first retry comes at least 250ms after the first try, and the second at least 500ms after
  // that, so each wait is double the one before.
  EXPECT_GE(requests[1].arrived - requests[0].arrived, 250ms);
  EXPECT_GE(requests[2].arrived - requests[1].arrived, 500ms);
}

TEST_F(PartUploadTest, NoAnswerIsRetriedAndReportedAsStatus0) {
  auto file = OpenFile("refused.bin", "none");
  auto counting = std::make_shared<CountingTransport>(HttpClient(Options()).transport());
  PartUploader u;
  u.Client = HttpClient(counting, {}, true);
  u.RetryDelay = 1ms;
  // A loopback port that refuses connections, so no request ever gets an answer.
  testing_util::LoopbackSocket refusing(testing_util::LoopbackSocket::Mode::kRefuse);
  const std::string closed = "https://127.0.0.1:" + std::to_string(refusing.port());
  auto got = u.Upload(Context::Background(), &file, 4, 4, {{1, closed + "/bucket/object.zip"}});
  ASSERT_FALSE(got);
  // With no answer there is no status code, so the failure reports status 0.
  EXPECT_EQ(got.error().message(), "part 1 upload failed (status 0)");
  // Three exchanges are the default of three attempts, so a refused connection is retried like a
  // retryable status.
  EXPECT_EQ(counting->count, 3);
}

TEST_F(PartUploadTest, PartFailingForGoodCancelsThePartsInFlight) {
  const std::string id = "cancel-others";
  auto file = OpenFile("cancel.bin", "abcdefghijkl");
  storage_->Script(id, 1, {Held()});
  // Part 2 is also held, but answers 403 once it is released; parts 1 and 3 have no answer to
  // give.
  storage_->Script(id, 2, {Held(Answer(403))});
  storage_->Script(id, 3, {Held()});
  PartUploader u = Uploader();
  u.Concurrency = 3;
  auto upload = StartUpload(u, Context::Background(), &file, 12, 4, Grants(id, {1, 2, 3}));
  ASSERT_TRUE(storage_->WaitHeld(id, 3, kBound));
  // Releasing part 2 makes it fail for good while parts 1 and 3 are still in flight.
  storage_->Release(id, 2);
  // Parts 1 and 3 stay held until their requests are cancelled.
  ASSERT_EQ(upload.wait_for(kBound), std::future_status::ready);
  auto got = upload.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "part 2 upload failed (status 403)");
  ASSERT_TRUE(storage_->WaitFinished(id, 3, kBound));
  for (int64_t n : {1, 3}) {
    auto requests = storage_->PartRequests(id, n);
    ASSERT_EQ(requests.size(), 1u) << n;  // not retried
    // The server saw the connection end before any answer was sent, so the uploader cancelled
    // these requests rather than letting them finish.
    EXPECT_TRUE(requests[0].abandoned) << n;
  }
  EXPECT_EQ(storage_->PartRequests(id, 2).size(), 1u);
}

TEST_F(PartUploadTest, NoPartStartsAfterOneFailedForGood) {
  const std::string id = "stop-feeding";
  auto file = OpenFile("stop.bin", "abcdefghijkl");
  storage_->Script(id, 1, {Answer(403)});
  PartUploader u = Uploader();
  // One part at a time, so part 1's 403 is known before any other part could start.
  u.Concurrency = 1;
  auto got = u.Upload(Context::Background(), &file, 12, 4, Grants(id, {1, 2, 3}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "part 1 upload failed (status 403)");
  ASSERT_TRUE(storage_->WaitFinished(id, 1, kBound));
  // Neither part 2 nor part 3 was ever sent.
  EXPECT_EQ(storage_->PartRequests(id, 2).size() + storage_->PartRequests(id, 3).size(), 0u);
}

TEST_F(PartUploadTest, CallerCancellingEndsTheUploadWithItsError) {
  auto file = OpenFile("caller.bin", "abcdefgh");
  struct Case {
    std::string name;
    std::vector<StorageAnswer> script;  // for both parts
    // An hour-long delay makes sure the upload is still waiting to retry when the cancel comes.
    std::chrono::milliseconds retry_delay;
  } cases[] = {
      {"while parts are in flight", {Held()}, 1ms},
      {"while waiting to retry", {Answer(503)}, std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name keeps each upload ID unique across cases.
    const std::string id = "caller-" + c.name;
    storage_->Script(id, 1, c.script);
    storage_->Script(id, 2, c.script);
    PartUploader u = Uploader();
    u.RetryDelay = c.retry_delay;
    auto ctx = Context::WithCancel(Context::Background());
    auto upload = StartUpload(u, ctx, &file, 8, 4, Grants(id, {1, 2}));
    // Held requests are waited for while they are still in flight; 503 answers are waited for
    // until they have finished, which leaves both parts in their retry wait.
    if (c.script[0].hold) {
      ASSERT_TRUE(storage_->WaitHeld(id, 2, kBound));
    } else {
      ASSERT_TRUE(storage_->WaitFinished(id, 2, kBound));
    }
    ctx->Cancel();
    ASSERT_EQ(upload.wait_for(kBound), std::future_status::ready);
    auto got = upload.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "context canceled");
    EXPECT_TRUE(got.error().Is(platform::ErrorKind::kCanceled));
    ASSERT_TRUE(storage_->WaitFinished(id, 2, kBound));
    for (int64_t n : {1, 2}) {
      auto requests = storage_->PartRequests(id, n);
      ASSERT_EQ(requests.size(), 1u) << n;
      // Only held requests are cut off by the cancel; the 503 requests had already finished and
      // are not resent.
      EXPECT_EQ(requests[0].abandoned, c.script[0].hold) << n;
    }
  }
}

// A Relay's upload-part endpoint as the uploader sees it: PUT
// /v1/upload-parts/{token} on loopback HTTP, answered with an ETag.
class RelayStandIn {
 public:
  // What the relay recorded for one request, checked after the upload.
  struct Seen {
    std::string path, authorization, content_type, body_sha256;
    std::optional<int64_t> content_length;
  };
  RelayStandIn() {
    // Reads the whole body before taking the lock. The ETag is built from the token after the last
    // slash, so tok-2 gets "relay-tok-2".
    auto handler = [this](platform::http::ResponseWriter& w, platform::http::Request& r) {
      auto body = platform::ReadAll(*r.body);
      std::lock_guard lock(mu_);
      seen_.push_back({r.path, r.headers.Get("Authorization"), r.headers.Get("Content-Type"),
                       platform::Sha256Hex(body.value_or("")), r.content_length});
      w.headers().Set("ETag", "\"relay-" + r.path.substr(r.path.rfind('/') + 1) + "\"");
      w.WriteHeader(200);
    };
    server_ = std::make_unique<testing_util::LocalServer>(handler);
  }
  // The server's URL for "/", which gives an origin that ends in a slash.
  std::string Origin() const { return server_->url("/"); }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Guards seen_, which the server's handler fills while the test thread reads it.
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<testing_util::LocalServer> server_;  // last: stops first
};

TEST_F(PartUploadTest, RelayPartsCarryAuthorizationOverTheirClient) {
  // Runs with and without a separate relay client. With one, the relay part goes over its own
  // transport; without one, all three parts use Client.
  for (bool relay_client : {true, false}) {
    SCOPED_TRACE(relay_client ? "with RelayClient" : "without RelayClient");
    const std::string id = relay_client ? "relay-own" : "relay-shared";
    RelayStandIn relay;
    auto file = OpenFile(id + ".bin", "abcdefghij");
    auto direct = std::make_shared<CountingTransport>(HttpClient(Options()).transport());
    auto relayed = std::make_shared<CountingTransport>(HttpClient(Options()).transport());
    PartUploader u;
    u.Client = HttpClient(direct, {}, true);
    if (relay_client) u.RelayClient = HttpClient(relayed, {}, true);
    u.RelayOrigin = relay.Origin();  // http on 127.0.0.1, with a trailing slash
    u.Authorization = "Bearer agent-token";
    // Part 2 goes through the relay and parts 1 and 3 go straight to storage; at 10 bytes and 4
    // per part, part 2 holds efgh.
    std::vector<PartGrant> grants = {
        {3, storage_->PartURL(id, 3)},
        {2, "/v1/upload-parts/tok-2"},
        {1, storage_->PartURL(id, 1)},
    };
    auto got = u.Upload(Context::Background(), &file, 10, 4, grants);
    ASSERT_TRUE(got) << got.error().message();
    // Receipts come back ordered 1, 2, 3 whichever way each part was sent.
    EXPECT_EQ(*got, (std::vector<PartReceipt>{{1, FakeStorage::ETagFor("abcd")},
                                              {2, "\"relay-tok-2\""},
                                              {3, FakeStorage::ETagFor("ij")}}));
    auto seen = relay.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/v1/upload-parts/tok-2");
    EXPECT_EQ(seen[0].authorization, "Bearer agent-token");
    EXPECT_EQ(seen[0].content_type, "application/octet-stream");
    EXPECT_EQ(seen[0].content_length, 4);
    EXPECT_EQ(seen[0].body_sha256, platform::Sha256Hex("efgh"));
    for (int64_t n : {1, 3}) {
      auto requests = storage_->PartRequests(id, n);
      ASSERT_EQ(requests.size(), 1u);
      // The Authorization header goes only to the relay, never to storage URLs.
      EXPECT_FALSE(requests[0].headers.Has("Authorization"));
    }
    // With a relay client, the direct transport carried the two storage parts and the relay client
    // the third; without one, the direct transport carried all three.
    EXPECT_EQ(direct->count, relay_client ? 2 : 3);
    EXPECT_EQ(relayed->count, relay_client ? 1 : 0);
  }
}

}  // namespace

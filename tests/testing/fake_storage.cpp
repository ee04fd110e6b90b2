/*
 * Runs an HTTPS server on a loopback port that plays an object store taking presigned multipart
 * part uploads. PartURL signs each URL with a random per-instance secret. handle reads and hashes
 * the whole body, checks method, path, query and signature, then uses the next scripted answer for
 * the upload and part, possibly held until Release, client disconnect, shutdown or kMaxHold. Every
 * request is recorded in requests_ and counted per upload for the wait helpers. Bodies of 2xx
 * answers that carry an ETag are kept in accepted_, from which AssembledDigest and Assemble join
 * parts 1 to n.
 */
#include "testing/fake_storage.h"

#include <algorithm>
#include <charconv>

#include "platform/base/crypto.h"
#include "platform/base/hashing.h"

namespace testing_util {

namespace {

constexpr std::string_view kObjectPath = "/bucket/object.zip";
// The longest a held answer waits when nobody releases it.
constexpr auto kMaxHold = std::chrono::seconds(60);

// Yields 0 for empty, out-of-range, non-numeric or trailing text, so "3x" or a missing partNumber
// gives 0, and handle rejects the request with 400.
int64_t parsePartNumber(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
}

}  // namespace

// Answers made here carry no ETag, so even a 2xx made this way is not recorded as an accepted
// part.
StorageAnswer Answer(int status, std::string location) {
  StorageAnswer answer;
  answer.status = status;
  answer.etag = false;
  answer.location = std::move(location);
  answer.body = "Error";
  return answer;
}

StorageAnswer Accept(int status, std::string body) {
  StorageAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

StorageAnswer Held(StorageAnswer answer) {
  answer.hold = true;
  return answer;
}

platform::Result<std::unique_ptr<FakeStorage>> FakeStorage::Start(const TestCertificates& certs) {
  std::unique_ptr<FakeStorage> storage(new FakeStorage());
  storage->secret_ = platform::RandomHex(16);
  platform::http::ServerConfig config;
  config.addr = "127.0.0.1:0";
  config.tls_cert_file = certs.cert_file;
  config.tls_key_file = certs.key_file;
  // The raw pointer stays valid because the object lives on the heap, and returning the unique_ptr
  // moves only the pointer.
  config.handler = [s = storage.get()](platform::http::ResponseWriter& w,
                                       platform::http::Request& r) { s->handle(w, r); };
  storage->server_ = std::make_unique<platform::http::Server>(std::move(config));
  if (auto started = storage->server_->Start(); !started) return platform::Fail(started.error());
  storage->port_ = storage->server_->Port();
  return storage;
}

FakeStorage::~FakeStorage() {
  {
    std::lock_guard lock(mu_);
    // Set and broadcast before the server goes away, so every held answer wakes at once instead of
    // waiting up to kMaxHold.
    closing_ = true;
  }
  cv_.notify_all();
  server_.reset();
}

std::string FakeStorage::Origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Signs the part number as text. handle passes the query text unchanged, so only the exact digits
// PartURL wrote will validate: "01" fails where "1" passes.
std::string FakeStorage::signature(std::string_view upload_id,
                                   std::string_view part_number) const {
  std::string text = secret_;
  text.append("\n").append(upload_id).append("\n").append(part_number);
  return platform::Sha256Hex(text).substr(0, 32);
}

std::string FakeStorage::PartURL(std::string_view upload_id, int64_t part_number) const {
  std::string n = std::to_string(part_number);
  return Origin() + std::string(kObjectPath) + "?uploadId=" + std::string(upload_id) +
         "&partNumber=" + n + "&X-Signature=" + signature(upload_id, n);
}

std::string FakeStorage::ETagFor(std::string_view body) {
  return etagOf(platform::Sha256Hex(body));
}

std::string FakeStorage::etagOf(const std::string& sha256) {
  // The quoted first 32 hex digits of the body's SHA-256, so identical bodies get identical ETags.
  return "\"" + sha256.substr(0, 32) + "\"";
}

void FakeStorage::Script(std::string_view upload_id, int64_t part_number,
                         std::vector<StorageAnswer> answers) {
  std::lock_guard lock(mu_);
  scripts_[{std::string(upload_id), part_number}] = std::move(answers);
}

void FakeStorage::Release(std::string_view upload_id, int64_t part_number) {
  {
    std::lock_guard lock(mu_);
    // A release is never withdrawn: later held answers for the same part proceed at once.
    released_.insert({std::string(upload_id), part_number});
  }
  cv_.notify_all();
}

bool FakeStorage::WaitHeld(std::string_view upload_id, size_t n,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // held counts the answers waiting right now, not all that were ever held; operator[] creates the
  // upload's entry when missing.
  return cv_.wait_for(lock, timeout, [&] { return counts_[std::string(upload_id)].held >= n; });
}

bool FakeStorage::WaitFinished(std::string_view upload_id, size_t n,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // finished only grows, so this counts every request of the upload that has completed, whether
  // answered or not.
  return cv_.wait_for(lock, timeout,
                      [&] { return counts_[std::string(upload_id)].finished >= n; });
}

size_t FakeStorage::MaxActive(std::string_view upload_id) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(upload_id);
  return it == counts_.end() ? 0 : it->second.most_active;
}

bool FakeStorage::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return active_ == 0; });
}

std::vector<StorageRequest> FakeStorage::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<StorageRequest> FakeStorage::PartRequests(std::string_view upload_id,
                                                      int64_t part_number) const {
  std::vector<StorageRequest> out;
  for (auto& r : Requests()) {
    if (r.upload_id == upload_id && r.part_number == part_number) out.push_back(std::move(r));
  }
  return out;
}

std::optional<platform::HashedCopy> FakeStorage::AssembledDigest(std::string_view upload_id,
                                                                int64_t parts) const {
  std::lock_guard lock(mu_);
  platform::Sha256 sha;
  int64_t bytes = 0;
  // Any gap in parts 1 to parts yields nullopt; otherwise the digest is of their bodies joined in
  // order.
  for (int64_t n = 1; n <= parts; ++n) {
    auto it = accepted_.find({std::string(upload_id), n});
    if (it == accepted_.end()) return std::nullopt;
    sha.Update(it->second);
    bytes += static_cast<int64_t>(it->second.size());
  }
  return platform::HashedCopy{bytes, sha.HexDigest()};
}

std::optional<std::string> FakeStorage::Assemble(std::string_view upload_id,
                                                 int64_t parts) const {
  std::lock_guard lock(mu_);
  std::string object;
  for (int64_t n = 1; n <= parts; ++n) {
    auto it = accepted_.find({std::string(upload_id), n});
    if (it == accepted_.end()) return std::nullopt;
    object += it->second;
  }
  return object;
}

// Records the request's line and headers; returns its index.
size_t FakeStorage::begin(platform::http::Request& r) {
  // Runs before the body is read, so a request shows up in Requests and in the active counts while
  // its upload is still in progress.
  StorageRequest rec;
  rec.method = r.method;
  rec.path = r.path;
  rec.raw_query = r.raw_query;
  rec.upload_id = r.QueryValue("uploadId");
  rec.part_number = parsePartNumber(r.QueryValue("partNumber"));
  rec.headers = r.headers;
  rec.content_length = r.content_length;
  rec.arrived = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  ++active_;
  auto& counts = counts_[rec.upload_id];
  counts.most_active = std::max(counts.most_active, ++counts.active);
  requests_.push_back(std::move(rec));
  return requests_.size() - 1;
}

StorageAnswer FakeStorage::nextAnswer(const PartKey& key) {
  std::lock_guard lock(mu_);
  auto it = scripts_.find(key);
  if (it == scripts_.end() || it->second.empty()) return StorageAnswer{};
  StorageAnswer answer = std::move(it->second.front());
  it->second.erase(it->second.begin());
  return answer;
}

bool FakeStorage::waitRelease(const PartKey& key, platform::http::Request& r) {
  // Registered before taking the lock: it runs at once when the client is
  // already gone.
  uint64_t gone = r.context->OnDone([this] {
    // Notifies under mu_, so the wakeup cannot fall between the wait's check of Done and its
    // sleep.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++counts_[key.first].held;
  cv_.notify_all();
  // After kMaxHold with no release, the answer goes out anyway, provided the client is still
  // there.
  cv_.wait_for(lock, kMaxHold,
               [&] { return released_.contains(key) || closing_ || r.context->Done(); });
  --counts_[key.first].held;
  // false when the client went away, which handle turns into status 0: no answer is written.
  bool answer = !r.context->Done();
  lock.unlock();
  r.context->RemoveAction(gone);
  return answer;
}

void FakeStorage::record(size_t index, const PartKey& key, const StorageAnswer& answer,
                         const std::string& etag, std::string body) {
  std::lock_guard lock(mu_);
  auto& rec = requests_[index];
  rec.status = answer.status;
  rec.etag = etag;
  // Status 0 marks a request whose body broke off or whose client left while it was held.
  rec.abandoned = answer.status == 0;
  if (answer.status >= 200 && answer.status <= 299 && !etag.empty()) {
    // A later accepted upload of the same part replaces the earlier body.
    accepted_[key] = std::move(body);
  }
}

void FakeStorage::finish(size_t index) {
  {
    std::lock_guard lock(mu_);
    requests_[index].finished = true;
    --active_;
    auto& counts = counts_[requests_[index].upload_id];
    --counts.active;
    ++counts.finished;
  }
  cv_.notify_all();
}

void FakeStorage::handle(platform::http::ResponseWriter& w, platform::http::Request& r) {
  size_t index = begin(r);
  PartKey key{r.QueryValue("uploadId"), parsePartNumber(r.QueryValue("partNumber"))};
  platform::StringWriter body;
  platform::HashingReader hashed(*r.body);
  // The whole body is read and hashed before any check, so even rejected requests record their
  // size and digest.
  auto copied = platform::Copy(body, hashed);
  const std::string digest = hashed.HexDigest();
  {
    std::lock_guard lock(mu_);
    requests_[index].body_bytes = hashed.bytes();
    requests_[index].body_sha256 = digest;
  }
  StorageAnswer answer;
  if (!copied) {
    answer.status = 0;  // the body never arrived whole: nothing to answer
  } else if (r.method != "PUT" || r.path != kObjectPath || key.first.empty() || key.second < 1) {
    answer = Answer(400);
    answer.body = "InvalidRequest";
  } else if (r.QueryValue("X-Signature") != signature(key.first, r.QueryValue("partNumber"))) {
    answer = Answer(403);
    answer.body = "SignatureDoesNotMatch";
  } else {
    answer = nextAnswer(key);
    if (answer.hold && !waitRelease(key, r)) answer.status = 0;
  }
  // The ETag comes from the digest of the received body, not from the script, so it matches
  // ETagFor of the bytes actually sent.
  std::string etag = answer.status != 0 && answer.etag ? etagOf(digest) : "";
  // Recorded before the answer goes out, so a client that has its answer
  // finds it recorded.
  record(index, key, answer, etag, body.data());
  if (answer.status != 0) {
    if (!etag.empty()) w.headers().Set("ETag", etag);
    if (!answer.location.empty()) w.headers().Set("Location", answer.location);
    w.WriteHeader(answer.status);
    (void)w.Write(answer.body);
  }
  // Runs on every path, including those that write no answer, so the active counts come back down.
  finish(index);
}

}  // namespace testing_util

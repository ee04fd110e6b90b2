#include "transfer/parts.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/net/ip.h"
#include "platform/net/url.h"

namespace transfer {

using platform::ContextPtr;
using platform::ErrorKind;
using platform::Fail;
using platform::Result;
using platform::json::Value;

namespace {

constexpr int64_t kMaxParts = 10000;
constexpr int kDefaultConcurrency = 4;
constexpr int kMaxConcurrency = 32;
constexpr int kDefaultAttempts = 3;
constexpr int kMaxAttempts = 5;
constexpr std::chrono::milliseconds kDefaultRetryDelay{250};
// The whole exchange of one part, body included.
constexpr platform::http::HttpDuration kPartTimeout = std::chrono::minutes(30);
// Answer bytes read (then dropped) per part.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// A relay token is one opaque path segment; anything that could escape it
// or be decoded into something else is refused.
bool safeRelayToken(std::string_view token) {
  return !token.empty() && token.find_first_of("/?#%\\") == std::string_view::npos;
}

// https, or plain http to a loopback IP literal (a name such as localhost may
// resolve elsewhere); just scheme, host and port, since the part path is
// appended to the text as it is.
bool acceptableRelayOrigin(std::string_view origin) {
  auto u = platform::net::ParseURL(origin);
  if (!u) return false;
  bool secure = u->scheme == "https" || (u->scheme == "http" && platform::net::IsLoopbackIP(u->host));
  if (!secure || u->host.empty() || u->has_user_info) return false;
  // Checked on the text, so that a bare "?" or "#" and an escaped "/" in the
  // path count too. With a host and no user information, the path starts at
  // the first "/" after "//".
  if (origin.find_first_of("?#") != std::string_view::npos) return false;
  std::string_view authority_on = origin.substr(origin.find("//") + 2);
  size_t path = authority_on.find('/');
  return path == std::string_view::npos || authority_on.substr(path) == "/";
}

bool acceptableDirectURL(const platform::net::URL& u) {
  return u.scheme == "https" && !u.host.empty() && !u.has_user_info && u.fragment.empty();
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool retryableStatus(int status) { return status == 408 || status == 429 || status >= 500; }

// The hand-over between the feeding loop and the workers: one index at a
// time, taken by whichever worker is free. Shared with the context's done
// action, which may still run on the cancelling thread after Upload returns.
struct indexQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<size_t> slot;  // offered and not yet taken
  bool closed = false;

  void wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }

  // Offers index until a worker takes it; false when run ended first.
  bool send(size_t index, const platform::Context& run) {
    std::unique_lock lock(mu);
    slot = index;
    cv.notify_all();
    cv.wait(lock, [&] { return !slot || run.Done(); });
    if (!slot) return true;
    slot.reset();
    return false;
  }

  // The next index, or nullopt once the queue is closed.
  std::optional<size_t> take() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return slot || closed; });
    auto index = slot;
    slot.reset();
    cv.notify_all();
    return index;
  }

  void close() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
};

// The first part error; later ones are dropped.
class firstError {
 public:
  void record(platform::Error error) {
    std::lock_guard lock(mu_);
    if (!error_) error_ = std::move(error);
  }
  std::optional<platform::Error> get() {
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  std::mutex mu_;
  std::optional<platform::Error> error_;
};

}  // namespace

Value ToJSON(const PartGrant& grant) {
  Value v = Value::object();
  v["part_number"] = grant.part_number;
  v["url"] = grant.url;
  return v;
}

Value ToJSON(const PartReceipt& receipt) {
  Value v = Value::object();
  v["part_number"] = receipt.part_number;
  v["etag"] = receipt.etag;
  return v;
}

namespace {

// Reads the part number and one string member of a part record.
platform::Status decodePart(const Value& value, std::string_view record, std::string_view name,
                            int64_t& number, std::string& text) {
  auto reader = platform::json::ObjectReader::Make(value, record);
  if (!reader) return Fail(reader.error());
  auto n = reader->Int64("part_number");
  if (!n) return Fail(n.error());
  if (*n) number = **n;
  auto s = reader->String(name);
  if (!s) return Fail(s.error());
  if (*s) text = std::move(**s);
  return {};
}

}  // namespace

Result<PartGrant> DecodePartGrant(const Value& value) {
  PartGrant grant;
  if (auto s = decodePart(value, "PartGrant", "url", grant.part_number, grant.url); !s) {
    return Fail(s.error());
  }
  return grant;
}

Result<PartReceipt> DecodePartReceipt(const Value& value) {
  PartReceipt receipt;
  if (auto s = decodePart(value, "PartReceipt", "etag", receipt.part_number, receipt.etag); !s) {
    return Fail(s.error());
  }
  return receipt;
}

Result<std::vector<PartUploader::partTarget>> PartUploader::planParts(
    const platform::ReaderAt* reader, int64_t size, int64_t partSize,
    const std::vector<PartGrant>& grants) const {
  const auto n = static_cast<int64_t>(grants.size());
  if (reader == nullptr || size <= 0 || partSize <= 0 || n < 1 || n > kMaxParts ||
      n != (size - 1) / partSize + 1) {
    return Fail("invalid multipart plan", ErrorKind::kInvalid);
  }
  std::vector<bool> seen(static_cast<size_t>(n) + 1, false);
  std::vector<partTarget> targets;
  targets.reserve(grants.size());
  for (const auto& grant : grants) {
    const int64_t number = grant.part_number;
    if (number < 1 || number > n || seen[static_cast<size_t>(number)]) {
      return Fail("invalid multipart numbering", ErrorKind::kInvalid);
    }
    seen[static_cast<size_t>(number)] = true;
    auto parsed = platform::net::ParseURL(grant.url);
    if (!parsed) return Fail("invalid upload destination", ErrorKind::kInvalid);
    partTarget target{.grant = grant, .url = grant.url};
    if (grant.url.starts_with(kRelayPartPrefix)) {
      if (!safeRelayToken(std::string_view(grant.url).substr(kRelayPartPrefix.size())) ||
          Authorization.empty()) {
        return Fail("invalid relay grant", ErrorKind::kInvalid);
      }
      if (!acceptableRelayOrigin(RelayOrigin)) {
        return Fail("relay upload requires HTTPS origin", ErrorKind::kInvalid);
      }
      target.url = trimTrailingSlashes(RelayOrigin) + grant.url;
      target.relay = true;
    } else if (!acceptableDirectURL(*parsed)) {
      return Fail("upload requires HTTPS destination", ErrorKind::kInvalid);
    }
    target.offset = partSize * (number - 1);
    target.length = std::min(partSize, size - target.offset);
    targets.push_back(std::move(target));
  }
  return targets;
}

platform::Status PartUploader::normalizeLimits() {
  if (Concurrency == 0) Concurrency = kDefaultConcurrency;
  if (Attempts == 0) Attempts = kDefaultAttempts;
  if (Concurrency < 1 || Concurrency > kMaxConcurrency || Attempts < 1 ||
      Attempts > kMaxAttempts) {
    return Fail("invalid transfer limits", ErrorKind::kInvalid);
  }
  if (RetryDelay <= std::chrono::milliseconds::zero()) RetryDelay = kDefaultRetryDelay;
  return {};
}

Result<std::vector<PartReceipt>> PartUploader::Upload(const ContextPtr& ctx,
                                                      platform::ReaderAt* reader, int64_t size,
                                                      int64_t partSize,
                                                      const std::vector<PartGrant>& grants) const {
  auto targets = planParts(reader, size, partSize, grants);
  if (!targets) return Fail(targets.error());
  PartUploader self = *this;
  if (auto s = self.normalizeLimits(); !s) return Fail(s.error());
  self.sent_ = std::make_shared<platform::ProgressTotal>(Sent);

  // Cancelling run aborts every request in flight; it is released on every
  // way out, after the workers have ended.
  ContextPtr run = platform::Context::WithCancel(ctx);
  auto queue = std::make_shared<indexQueue>();
  uint64_t wake = run->OnDone([queue] { queue->wake(); });
  std::vector<PartReceipt> receipts(targets->size());
  firstError failure;

  auto worker = [&] {
    while (auto index = queue->take()) {
      if (run->Done()) return;
      auto receipt = self.uploadPart(run, *reader, (*targets)[*index]);
      if (!receipt) {
        failure.record(receipt.error());
        run->Cancel();
        return;
      }
      receipts[*index] = std::move(*receipt);
    }
  };
  const size_t workers = std::min(targets->size(), static_cast<size_t>(self.Concurrency));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // out of threads: go on with those that started
    }
  }
  if (threads.empty()) {
    run->RemoveAction(wake);
    run->Cancel();
    return Fail("cannot start upload workers");
  }

  for (size_t i = 0; i < targets->size() && !run->Done(); ++i) {
    if (!queue->send(i, *run)) break;
  }
  queue->close();
  for (auto& t : threads) t.join();
  run->RemoveAction(wake);
  run->Cancel();

  if (auto error = failure.get()) return Fail(*error);
  if (auto error = ctx->Err()) return Fail(*error);
  std::sort(receipts.begin(), receipts.end(),
            [](const PartReceipt& a, const PartReceipt& b) { return a.part_number < b.part_number; });
  return receipts;
}

Result<PartReceipt> PartUploader::uploadPart(const ContextPtr& ctx, platform::ReaderAt& reader,
                                             const partTarget& target) const {
  if (Attempts <= 0) return Fail("upload attempts exhausted");
  const platform::http::HttpClient& base =
      target.relay && RelayClient ? *RelayClient
      : Client                    ? *Client
                                  : platform::http::DefaultClient();
  // A redirect is never followed: its answer is final, and a failure.
  const auto client = base.WithTimeout(kPartTimeout).WithRedirects(false);
  int status = 0;
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    if (auto error = ctx->Err()) return Fail(*error);
    auto request = platform::http::NewRequest("PUT", target.url);
    if (!request) return Fail("cannot build upload request");
    // A fresh view of the part's range for every attempt.
    platform::SectionReader section(reader, target.offset, target.length);
    platform::ProgressReader body(section, sent_.get());
    request->body = &body;
    request->content_length = target.length;
    request->headers.Set("Content-Type", "application/octet-stream");
    if (target.relay) request->headers.Set("Authorization", Authorization);
    request->max_response_body = kMaxAnswerBytes;

    auto response = client.Do(ctx, *request);
    bool retryable = true;  // no answer, or an answer cut short
    if (response) {
      status = response->status_code;
      std::string etag = response->headers.Get("ETag");
      bool drained = !response->body_error;
      if (drained && status >= 200 && status <= 299 && !etag.empty()) {
        return PartReceipt{.part_number = target.grant.part_number, .etag = std::move(etag)};
      }
      retryable = !drained || retryableStatus(status);
    } else {
      status = 0;
      // Cancelled while sending: the context's error, not a part failure.
      if (auto error = ctx->Err()) return Fail(*error);
    }
    if (!retryable || attempt + 1 == Attempts) break;
    if (ctx->WaitFor(RetryDelay * (int64_t{1} << attempt))) return Fail(*ctx->Err());
  }
  return Fail("part " + std::to_string(target.grant.part_number) + " upload failed (status " +
              std::to_string(status) + ")");
}

}  // namespace transfer

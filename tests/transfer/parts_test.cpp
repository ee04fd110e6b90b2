// The part uploader's plan checks and its records. Uploads over the wire are
// in parts_upload_test.cpp.
#include "transfer/parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/io.h"
#include "platform/json/json.h"

namespace {

using platform::Context;
using transfer::PartGrant;
using transfer::PartReceipt;
using transfer::PartUploader;

// Positioned reads of nothing: planning never reads.
struct NoBytes : platform::ReaderAt {
  // ReadAt always reports zero bytes read. Every plan that clears the checks stops on the ended
  // context before reading, so no case needs real data.
  platform::Result<size_t> ReadAt(std::span<char>, int64_t) override { return size_t{0}; }
};

// One grant per number, kept in the order given. Duplicates, gaps, zero and negative numbers pass
// through untouched, so the numbering checks see exactly what each case lists.
std::vector<PartGrant> Direct(std::vector<int64_t> numbers) {
  std::vector<PartGrant> grants;
  for (int64_t n : numbers) {
    grants.push_back({n, "https://storage.example/b/k?partNumber=" + std::to_string(n)});
  }
  return grants;
}

// Grants numbered 1 to n in order; for n of 0 the loop never runs and the list is empty.
std::vector<PartGrant> Count(int64_t n) {
  std::vector<int64_t> numbers;
  for (int64_t i = 1; i <= n; ++i) numbers.push_back(i);
  return Direct(numbers);
}

// A single grant numbered 1. Cases that probe one URL's shape pair it with a size and part size of
// 4, which makes a plan of exactly one part.
std::vector<PartGrant> One(std::string url) { return {{1, std::move(url)}}; }

// An uploader set up for relay grants. An empty authorization leaves relay grants without
// credentials, which the table expects to fail as an invalid relay grant.
PartUploader Relay(std::string origin, std::string authorization = "Bearer agent-token") {
  PartUploader u;
  u.RelayOrigin = std::move(origin);
  u.Authorization = std::move(authorization);
  return u;
}

// An uploader with only the limits set. Per the table, 0 stands for the default, concurrency 1 to
// 32 and attempts 1 to 5 pass, and anything above or below fails.
PartUploader Limits(int concurrency, int attempts) {
  PartUploader u;
  u.Concurrency = concurrency;
  u.Attempts = attempts;
  return u;
}

// Every check happens before the first request. A plan that passes them all
// meets the caller's context, ended before the call, and gives its error: so
// these cases need no server.
TEST(PartPlanTest, ChecksBeforeAnyRequest) {
  // The expected error for a plan that passes: the context has already ended, so Upload returns
  // its cancel message instead of sending, and seeing it means no check objected.
  const std::string ok = "context canceled";
  const std::string plan = "invalid multipart plan";
  const std::string numbering = "invalid multipart numbering";
  const std::string destination = "invalid upload destination";
  const std::string relay = "invalid relay grant";
  const std::string origin = "relay upload requires HTTPS origin";
  const std::string https = "upload requires HTTPS destination";
  const std::string limits = "invalid transfer limits";
  const std::string token = "/v1/upload-parts/tok-123";
  NoBytes bytes;
  struct Case {
    std::string name;
    int64_t size, part_size;
    std::vector<PartGrant> grants;
    PartUploader uploader;
    std::string want;
    bool no_reader = false;
  };
  // Parts number ceil(size / part_size): 10 bytes at 4 gives 4, 4 and 2, so exactly three grants
  // fit, and 8 bytes at 4 gives two. A size of 0 fails even with a grant, and 10001 one-byte parts
  // go over the 10000 limit. The last cases fix the order of checks: the plan comes before
  // numbering, numbering before limits, and a relay grant without Authorization is reported before
  // a bad origin.
  const std::vector<Case> cases = {
      {"three parts of 4, 4 and 2", 10, 4, Count(3), {}, ok},
      {"two grants for three parts", 10, 4, Count(2), {}, plan},
      {"four grants for three parts", 10, 4, Count(4), {}, plan},
      {"two parts of 4", 8, 4, Count(2), {}, ok},
      {"three grants for two parts", 8, 4, Count(3), {}, plan},
      {"one byte", 1, 4, Count(1), {}, ok},
      {"empty file", 0, 4, {}, {}, plan},
      {"empty file with a grant", 0, 4, Count(1), {}, plan},
      {"negative size", -1, 4, Count(1), {}, plan},
      {"part size 0", 10, 0, Count(1), {}, plan},
      {"negative part size", 10, -4, Count(1), {}, plan},
      {"no reader", 10, 4, Count(3), {}, plan, true},
      {"10000 parts", 10000, 1, Count(10000), {}, ok},
      {"10001 parts", 10001, 1, Count(10001), {}, plan},
      {"numbered 2, 1, 3", 10, 4, Direct({2, 1, 3}), {}, ok},
      {"numbered 1, 1, 3", 10, 4, Direct({1, 1, 3}), {}, numbering},
      {"numbered 0, 1, 2", 10, 4, Direct({0, 1, 2}), {}, numbering},
      {"numbered 1, 2, 4", 10, 4, Direct({1, 2, 4}), {}, numbering},
      {"numbered -1", 4, 4, Direct({-1}), {}, numbering},
      {"unparsable URL", 4, 4, One("https://storage.example/%zz"), {}, destination},
      {"unparsable host", 4, 4, One("https://[::1/x"), {}, destination},
      {"direct http", 4, 4, One("http://storage.example/b/k"), {}, https},
      {"direct HTTPS in capitals", 4, 4, One("HTTPS://storage.example/b/k"), {}, ok},
      {"direct with a query", 4, 4, One("https://s.example/b/k?X-Sig=a%2Fb&n=1"), {}, ok},
      {"direct without host", 4, 4, One("https:///b/k"), {}, https},
      {"direct with user", 4, 4, One("https://u:p@storage.example/b/k"), {}, https},
      {"direct with fragment", 4, 4, One("https://storage.example/b/k#f"), {}, https},
      {"relative, not a relay path", 4, 4, One("/v1/other/tok"), {}, https},
      {"relay prefix without slash", 4, 4, One("/v1/upload-parts"), Relay("https://r"), https},
      {"opaque", 4, 4, One("https:storage.example"), {}, https},
      {"relay", 4, 4, One(token), Relay("https://relay.example:8443"), ok},
      {"relay origin with slash", 4, 4, One(token), Relay("https://relay.example/"), ok},
      {"relay token with escape", 4, 4, One("/v1/upload-parts/a%41"), Relay("https://r"), relay},
      {"relay token with slash", 4, 4, One("/v1/upload-parts/a/b"), Relay("https://r"), relay},
      {"relay token with backslash", 4, 4, One("/v1/upload-parts/a\\b"), Relay("https://r"), relay},
      {"relay token with query", 4, 4, One("/v1/upload-parts/a?b=c"), Relay("https://r"), relay},
      {"relay token with fragment", 4, 4, One("/v1/upload-parts/a#b"), Relay("https://r"), relay},
      {"relay token empty", 4, 4, One("/v1/upload-parts/"), Relay("https://r"), relay},
      {"relay without Authorization", 4, 4, One(token), Relay("https://r", ""), relay},
      {"grant before origin", 4, 4, One(token), Relay("http://localhost", ""), relay},
      {"relay http loopback", 4, 4, One(token), Relay("http://127.0.0.1:8080"), ok},
      {"relay http 127/8", 4, 4, One(token), Relay("http://127.1.2.3:8080"), ok},
      {"relay http ::1", 4, 4, One(token), Relay("http://[::1]:8080"), ok},
      {"relay http localhost", 4, 4, One(token), Relay("http://localhost:8080"), origin},
      {"relay http LAN", 4, 4, One(token), Relay("http://192.168.1.20:8080"), origin},
      {"relay ftp", 4, 4, One(token), Relay("ftp://relay.example"), origin},
      {"relay origin with path", 4, 4, One(token), Relay("https://relay.example/api"), origin},
      {"relay origin //", 4, 4, One(token), Relay("https://relay.example//"), origin},
      {"relay origin /%2F", 4, 4, One(token), Relay("https://relay.example/%2F"), origin},
      {"relay origin with user", 4, 4, One(token), Relay("https://u@relay.example"), origin},
      {"relay origin with query", 4, 4, One(token), Relay("https://relay.example?a=1"), origin},
      {"relay origin with ?", 4, 4, One(token), Relay("https://relay.example?"), origin},
      {"relay origin with fragment", 4, 4, One(token), Relay("https://relay.example#f"), origin},
      {"relay origin with #", 4, 4, One(token), Relay("https://relay.example#"), origin},
      {"relay origin without host", 4, 4, One(token), Relay("https://"), origin},
      {"relay origin empty", 4, 4, One(token), Relay(""), origin},
      {"relay origin unparsable", 4, 4, One(token), Relay("https://r/%zz"), origin},
      {"direct ignores the origin", 4, 4, Count(1), Relay("http://localhost/x", ""), ok},
      {"defaults", 4, 4, Count(1), Limits(0, 0), ok},
      {"widest limits", 4, 4, Count(1), Limits(32, 5), ok},
      {"narrowest limits", 4, 4, Count(1), Limits(1, 1), ok},
      {"concurrency 33", 4, 4, Count(1), Limits(33, 0), limits},
      {"attempts 6", 4, 4, Count(1), Limits(0, 6), limits},
      {"negative concurrency", 4, 4, Count(1), Limits(-1, 0), limits},
      {"negative attempts", 4, 4, Count(1), Limits(0, -1), limits},
      {"grant before limits", 10, 4, Direct({1, 1, 3}), Limits(33, 6), numbering},
      {"plan before grants", 10, 4, Direct({0, 0}), Limits(33, 6), plan},
  };
  // The context is cancelled once, before any call, so every case that clears the checks ends with
  // the same cancel error rather than a request.
  auto ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the no_reader case a null reader is passed, and the table expects that to count as a
    // plan error.
    auto got = c.uploader.Upload(ended, c.no_reader ? nullptr : &bytes, c.size, c.part_size,
                                 c.grants);
    // Every case must fail, the passing plans included, because the context has ended.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Checks the error kinds. The plan fault happens while the context is still live, so its kInvalid
// kind comes from the check itself. A valid plan run after Cancel reports kCanceled.
TEST(PartPlanTest, PlanErrorsAreInvalidAndAnEndedContextKeepsItsKind) {
  NoBytes bytes;
  PartUploader u;
  auto ctx = Context::WithCancel(Context::Background());
  // Two grants for 10 bytes at 4 falls one short of the three parts needed, so the call returns
  // before any request even though the context is live.
  auto bad = u.Upload(ctx, &bytes, 10, 4, Count(2));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(platform::ErrorKind::kInvalid));
  ctx->Cancel();
  auto canceled = u.Upload(ctx, &bytes, 10, 4, Count(3));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(platform::ErrorKind::kCanceled));
}

TEST(PartRecordsTest, EncodeInDeclaredOrder) {
  EXPECT_EQ(platform::json::Marshal(transfer::ToJSON(PartReceipt{2, "\"9b2cf535f27731c9\""})),
            R"({"part_number":2,"etag":"\"9b2cf535f27731c9\""})");
  EXPECT_EQ(platform::json::Marshal(transfer::ToJSON(PartGrant{1, "https://s/b?x=1&y=<2>"})),
            R"({"part_number":1,"url":"https://s/b?x=1\u0026y=\u003c2\u003e"})");
}

TEST(PartRecordsTest, Decode) {
  struct Case {
    std::string json;
    int64_t part_number;
    std::string etag;
    std::string error;  // empty: decodes
  };
  // Field names match regardless of case and unknown fields are ignored. A null or absent field
  // leaves zero or an empty string. A wrong JSON type fails with a message naming the record, the
  // field and the wanted type, and 1.5 does not fit an int64.
  const std::vector<Case> cases = {
      {R"({"part_number":3,"etag":"\"abc\""})", 3, "\"abc\"", ""},
      {R"({"Part_Number":3,"ETAG":"x","other":[1]})", 3, "x", ""},
      {R"({"part_number":null})", 0, "", ""},
      {R"({})", 0, "", ""},
      {R"({"part_number":"3"})", 0, "",
       "json: cannot unmarshal string into field PartReceipt.part_number of type int64"},
      {R"({"part_number":1.5})", 0, "",
       "json: cannot unmarshal number into field PartReceipt.part_number of type int64"},
      {R"({"etag":7})", 0, "",
       "json: cannot unmarshal number into field PartReceipt.etag of type string"},
      {R"([1])", 0, "", "json: cannot unmarshal array into value of type PartReceipt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto value = platform::json::Parse(c.json);
    ASSERT_TRUE(value);
    auto got = transfer::DecodePartReceipt(*value);
    // A non-empty error means the case must fail with exactly that message; the other cases
    // decode.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (PartReceipt{c.part_number, c.etag}));
  }
  // Grants decode by the same rules, with PART_NUMBER and Url matched regardless of case. A relay
  // path is accepted as the url because decoding does not check the plan.
  auto grant = transfer::DecodePartGrant(
      *platform::json::Parse(R"({"PART_NUMBER":7,"Url":"/v1/upload-parts/t"})"));
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_EQ(grant->part_number, 7);
  EXPECT_EQ(grant->url, "/v1/upload-parts/t");
  // A number where the url string belongs fails and names PartGrant.url.
  auto wrong = transfer::DecodePartGrant(*platform::json::Parse(R"({"url":1})"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "json: cannot unmarshal number into field PartGrant.url of type string");
}

}  // namespace

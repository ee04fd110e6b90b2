// probe: checks from this machine that some URLs answer and others cannot be
// reached at all.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/commands.h"
#include "cli/conventions.h"
#include "platform/flags/flags.h"
#include "platform/http/client.h"

namespace cli {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

// A plain GET whose body is left unread.
Result<platform::http::HttpResponse> get(const platform::http::HttpClient& client, const std::string& url) {
  auto request = platform::http::NewRequest("GET", url);
  if (!request) return Fail(request.error());
  // With a zero limit no body is kept, and only the status decides the outcome.
  request->max_response_body = 0;
  return client.Do(platform::Context::Background(), *request);
}

}  // namespace

Status Probe(const Args& args) {
  stringsFlag reachable, unreachable;
  platform::flags::Duration timeout{};
  platform::flags::FlagSet flags("probe");
  flags.Var(&reachable, "reachable", "URL that must be reachable; repeatable");
  flags.Var(&unreachable, "unreachable", "URL that must be unreachable; repeatable");
  flags.DurationFlag(&timeout, "timeout", std::chrono::seconds(2), "per-request timeout");
  if (auto parsed = flags.Parse(args); !parsed) return parsed;
  if (reachable.values.empty() && unreachable.values.empty()) {
    return Fail("at least one --reachable or --unreachable URL is required");
  }

  // The client's timeout applies to each request. The --timeout value (2s by default) is rounded
  // up to the client's duration unit, so a small value is never truncated to zero.
  auto client = platform::http::DefaultClient().WithTimeout(
      std::chrono::ceil<platform::http::HttpDuration>(timeout));
  // Reachable URLs are checked first, in option order, and the first failure ends the probe before
  // any unreachable URL is tried.
  for (const auto& url : reachable.values) {
    auto response = get(client, url);
    if (!response) return Fail(response.error().Wrap("expected " + url + " to be reachable"));
    // Any answer from 200 through 499 counts as healthy, so a 404 passes while a 503 or a status
    // under 200 fails.
    if (response->status_code < 200 || response->status_code > 499) {
      return Fail("expected " + url + " healthy, got " + response->status);
    }
    writeOut("reachable: " + url + "\n");
  }
  for (const auto& url : unreachable.values) {
    // Any HTTP answer at all, whatever its status, fails this check. Only a request that gets no
    // response, such as a refused connection or a timeout, passes.
    if (auto response = get(client, url)) {
      return Fail("expected " + url + " to be unreachable, got " + response->status);
    }
    writeOut("unreachable as required: " + url + "\n");
  }
  return {};
}

}  // namespace cli

// saas verify: checks the two batch results of an installation proof, then
// asks the hosted SaaS API whether each job of the initial run has an
// uploaded source package.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auth/token.h"
#include "cli/batch_results.h"
#include "cli/commands.h"
#include "cli/conventions.h"
#include "platform/base/strings.h"
#include "platform/flags/flags.h"
#include "platform/http/client.h"
#include "platform/net/url.h"
#include "platform/json/json.h"

namespace cli {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::json::ObjectReader;
using platform::json::Value;

constexpr auto kLiveJobTimeout = std::chrono::seconds(30);
constexpr size_t kMaxLiveJobBytes = 4 << 20;

// What a live job answer says: the job's ID and state, and the state of
// each upload package in the order listed.
struct liveJob {
  std::string jobID;
  std::string state;
  std::vector<std::string> packageStates;
};

Status readString(ObjectReader& reader, std::string_view name, std::string& out) {
  auto value = reader.String(name);
  if (!value) return Fail(value.error());
  if (*value) out = std::move(**value);
  return {};
}

Result<liveJob> decodeLiveJob(const Value& answer) {
  auto reader = ObjectReader::Make(answer, "liveJob", /*null_ok=*/true);
  if (!reader) return Fail(reader.error());
  liveJob live;
  if (auto job = reader->Raw("job")) {
    auto fields = ObjectReader::Make(*job, "liveJob.job");
    if (!fields) return Fail(fields.error());
    if (auto s = readString(*fields, "job_id", live.jobID); !s) return Fail(s.error());
    if (auto s = readString(*fields, "state", live.state); !s) return Fail(s.error());
  }
  auto packages = reader->Raw("upload_packages");
  if (!packages) return live;
  if (!packages->is_array()) {
    return Fail("json: cannot unmarshal " + std::string(platform::json::TypeName(*packages)) +
                    " into field liveJob.upload_packages of type []uploadPackage",
                platform::ErrorKind::kInvalid);
  }
  for (const auto& element : *packages) {
    auto package = ObjectReader::Make(element, "liveJob.upload_packages", /*null_ok=*/true);
    if (!package) return Fail(package.error());
    std::string state;
    if (auto s = readString(*package, "state", state); !s) return Fail(s.error());
    live.packageStates.push_back(std::move(state));
  }
  return live;
}

// Asks the API for one job and prints its line when it has an uploaded
// source package. The key never follows a redirect to another server: a
// redirect is an answer like any other status.
Status checkLiveJob(const platform::http::HttpClient& client, const std::string& baseURL,
                    const std::string& apiKey, const std::string& jobID) {
  auto request = platform::http::NewRequest("GET", baseURL + "/jobs/" + platform::net::EscapePathSegment(jobID));
  if (!request) return Fail(request.error());
  request->headers.Set("Accept", "application/json");
  request->headers.Set("X-M4RQ7Z-API-Key", apiKey);
  request->max_response_body = kMaxLiveJobBytes;
  auto answer = client.Do(platform::Context::Background(), *request);
  if (!answer) return Fail(answer.error());
  if (answer->body_error) return Fail(*answer->body_error);
  if (answer->status_code != 200) {
    return Fail("GET live job " + jobID + " returned " + answer->status + ": " + answer->body);
  }
  auto value = platform::json::Parse(answer->body);
  if (!value) return Fail(value.error());
  auto live = decodeLiveJob(*value);
  if (!live) return Fail(live.error());
  if (live->jobID != jobID || live->packageStates.empty() ||
      live->packageStates.front() != "uploaded") {
    return Fail("live job " + jobID + " does not have an uploaded source package");
  }
  writeOut("verified live SaaS job " + live->jobID + " state=" + live->state +
           " package=uploaded\n");
  return {};
}

}  // namespace

Status SaasVerify(const Args& args) {
  std::string url, apiKeyFile, initialPath, retryPath;
  int64_t expected = 0;
  platform::flags::FlagSet flags("saas verify");
  flags.String(&url, "url", "", "Tarnoval SaaS base URL");
  flags.String(&apiKeyFile, "api-key-file", "", "customer API key file");
  flags.String(&initialPath, "initial-result", "", "initial Agent batch result JSON");
  flags.String(&retryPath, "retry-result", "", "retried Agent batch result JSON");
  flags.Int(&expected, "expected-jobs", 0, "expected submitted job count");
  if (auto parsed = flags.Parse(args); !parsed) return parsed;
  if (url.empty() || apiKeyFile.empty() || initialPath.empty() || retryPath.empty() ||
      expected <= 0) {
    return Fail(
        "--url, --api-key-file, both result files, and positive --expected-jobs are required");
  }

  auto apiKey = auth::ReadToken(apiKeyFile);
  if (!apiKey) return Fail(apiKey.error());
  auto initial = readBatchResult(initialPath);
  if (!initial) return Fail(initial.error());
  auto retry = readBatchResult(retryPath);
  if (!retry) return Fail(retry.error());
  if (auto s = verifyBatchResult(*initial, expected, false); !s) {
    return Fail(s.error().Wrap("initial result"));
  }
  if (auto s = verifyBatchResult(*retry, expected, true); !s) {
    return Fail(s.error().Wrap("retry result"));
  }

  // Only the initial run's jobs are fetched; the retry result was checked
  // above, locally.
  const auto client =
      platform::http::DefaultClient().WithTimeout(kLiveJobTimeout).WithRedirects(false);
  const std::string baseURL = platform::TrimTrailingSlashes(url);
  std::set<std::string> seen;
  for (const auto& item : initial->items) {
    const std::string& jobID = item.job->job_id;  // verifyBatchResult saw every job
    if (jobID.empty() || !seen.insert(jobID).second) {
      return Fail("initial result has duplicate or empty live Job ID");
    }
    if (auto s = checkLiveJob(client, baseURL, *apiKey, jobID); !s) return s;
  }
  return {};
}

}  // namespace cli

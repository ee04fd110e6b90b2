// proof serve and proof verify: run the proof control plane, and check its
// job list, the stored archives and the batch results of an installation
// proof.
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "auth/token.h"
#include "cli/batch_results.h"
#include "cli/commands.h"
#include "cli/conventions.h"
#include "evidence/writer.h"
#include "model/records.h"
#include "platform/os/file.h"
#include "platform/flags/flags.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/os/signals.h"
#include "platform/base/strings.h"
#include "proof/server.h"
#include "platform/http/serve.h"

namespace cli {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

// The most of the job list that is read; far above any proof's job count.
constexpr size_t kMaxJobListBytes = 16 << 20;

// Read and decode errors come back without the prefix; only a verification mismatch is wrapped
// with it, such as "initial result".
Status checkResultFile(const std::string& path, int64_t n, bool wantReused,
                       std::string_view prefix) {
  auto result = readBatchResult(path);
  if (!result) return Fail(result.error());
  if (auto checked = verifyBatchResult(*result, n, wantReused); !checked) {
    return Fail(checked.error().Wrap(prefix));
  }
  return {};
}

Result<platform::json::Value> fetchJobList(const std::string& baseURL) {
  auto request = platform::http::NewRequest("GET", platform::TrimTrailingSlashes(baseURL) + "/v1/jobs");
  if (!request) return Fail(request.error());
  request->max_response_body = kMaxJobListBytes;
  auto response = platform::http::DefaultClient().Do(platform::Context::Background(), *request);
  if (!response) return Fail(response.error());
  // The status is checked before body errors, so a non-200 answer reports its status even when its
  // body also failed.
  if (response->status_code != 200) return Fail("jobs endpoint returned " + response->status);
  if (response->body_error) return Fail(*response->body_error);
  // A list over the 16 MiB cap is refused outright instead of being parsed in part.
  if (response->body_truncated) {
    return Fail("jobs endpoint answer exceeds " + std::to_string(kMaxJobListBytes) + " bytes");
  }
  auto list = platform::json::ParseFirst(response->body);
  if (!list) return Fail(list.error());
  // A JSON null list means no jobs. That gives a count of zero, which always fails the positive
  // expected count.
  if (list->is_null()) return platform::json::Value::array();
  // The list must be an array whose entries are objects or nulls. Null entries pass here but are
  // refused later by uniqueItemIDs.
  if (!list->is_array()) {
    return Fail("json: cannot unmarshal " + std::string(platform::json::TypeName(*list)) +
                    " into value of type []map[string]any",
                platform::ErrorKind::kInvalid);
  }
  for (const auto& job : *list) {
    if (!job.is_object() && !job.is_null()) {
      return Fail("json: cannot unmarshal " + std::string(platform::json::TypeName(job)) +
                      " into value of type map[string]any",
                  platform::ErrorKind::kInvalid);
    }
  }
  return list;
}

// Every entry needs a non-empty string item_id not seen before. A null entry, a missing or
// non-string id, or a repeat returns false at once.
bool uniqueItemIDs(const platform::json::Value& jobs) {
  std::set<std::string> seen;
  for (const auto& job : jobs) {
    if (!job.is_object()) return false;
    auto id = job.find("item_id");
    if (id == job.end() || !id->is_string()) return false;
    const auto& text = id->get_ref<const std::string&>();
    if (text.empty() || !seen.insert(text).second) return false;
  }
  return true;
}

// Entries of dir named *.zip; a folder that cannot be listed holds none.
int64_t countPackages(const std::string& dir) {
  // Names are matched by suffix alone. A folder that cannot be read yields zero, which can never
  // equal the positive expected count.
  auto names = platform::os::ReadDirNames(dir);
  if (!names) return 0;
  int64_t count = 0;
  for (const auto& name : *names) count += name.ends_with(".zip") ? 1 : 0;
  return count;
}

}  // namespace

Status ProofServe(const Args& args) {
  std::string listen, tokenFile, dataDir, evidencePath;
  platform::flags::FlagSet flags("proof serve");
  flags.String(&listen, "listen", ":8080", "listen address");
  flags.String(&tokenFile, "relay-token-file", "", "relay token file");
  flags.String(&dataDir, "data-dir", "", "proof state/object directory");
  flags.String(&evidencePath, "evidence", "", "evidence JSONL path");
  if (auto parsed = flags.Parse(args); !parsed) return parsed;
  if (tokenFile.empty() || dataDir.empty()) {
    return Fail("--relay-token-file and --data-dir are required");
  }

  // The token is read before signal handling or listening start, so a bad token file fails without
  // binding the address.
  auto token = auth::ReadToken(tokenFile);
  if (!token) return Fail(token.error());
  proof::Server server;
  server.RelayToken = *token;
  server.DataDir = dataDir;
  if (!evidencePath.empty()) server.Evidence = evidence::New(evidencePath);

  auto stop = platform::os::SignalContext::Notify(platform::Context::Background());
  if (!stop) return Fail(stop.error());
  // Leftovers of a crashed run go once the address is ours, so a second
  // server started by mistake on the same address touches nothing.
  return platform::http::Listen(stop->context(), listen, server.Handler(),
                                [&server] { return server.RemoveLeftovers(); });
}

Status ProofVerify(const Args& args) {
  std::string url, initialResult, retryResult, objectDir, spoolDir;
  int64_t expected = 0;
  platform::flags::FlagSet flags("proof verify");
  flags.String(&url, "url", "", "proof control-plane base URL");
  flags.Int(&expected, "expected-jobs", 0, "expected exact job count");
  flags.String(&initialResult, "initial-result", "", "initial Agent batch result JSON");
  flags.String(&retryResult, "retry-result", "", "retried Agent batch result JSON");
  flags.String(&objectDir, "object-dir", "", "proof object directory");
  flags.String(&spoolDir, "spool-dir", "", "relay spool directory that must be empty");
  if (auto parsed = flags.Parse(args); !parsed) return parsed;
  // expected must be positive, so an empty job list can never verify.
  if (url.empty() || expected <= 0) {
    return Fail("--url and positive --expected-jobs are required");
  }

  // Checks run in a fixed order: job count, unique IDs, initial result, retry result, stored
  // packages, then spool. The first failure is returned, and each optional check runs only when
  // its option is set.
  auto jobs = fetchJobList(url);
  if (!jobs) return Fail(jobs.error());
  auto count = static_cast<int64_t>(jobs->size());
  if (count != expected) {
    return Fail("expected exactly " + std::to_string(expected) + " jobs, got " +
                std::to_string(count));
  }
  if (!uniqueItemIDs(*jobs)) return Fail("jobs do not have unique non-empty item IDs");

  if (!initialResult.empty()) {
    // The initial run must show fresh jobs (reused false), and the retry must show the same number
    // answered by existing jobs (reused true).
    if (auto s = checkResultFile(initialResult, expected, false, "initial result"); !s) return s;
  }
  if (!retryResult.empty()) {
    if (auto s = checkResultFile(retryResult, expected, true, "retry result"); !s) return s;
  }
  if (!objectDir.empty()) {
    int64_t packages = countPackages(objectDir);
    if (packages != expected) {
      return Fail("expected exactly " + std::to_string(expected) + " stored packages, got " +
                  std::to_string(packages));
    }
  }
  if (!spoolDir.empty()) {
    // A spool folder that cannot be listed is an error, unlike the object folder. Any entry in it,
    // of any kind, counts as retained.
    auto entries = platform::os::ReadDirNames(spoolDir);
    if (!entries) return Fail(entries.error());
    if (!entries->empty()) {
      return Fail("relay spool retained " + std::to_string(entries->size()) +
                  " completed transfer(s)");
    }
  }
  // Every mismatch has returned above, so count equals expected here.
  writeOut("verified exactly " + std::to_string(count) + " jobs with unique sequence items\n");
  return {};
}

}  // namespace cli

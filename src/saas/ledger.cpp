// The idempotency ledger: { "jobs": { manifest ID: job } } in StateDir,
// indented by two spaces, no final line feed, replaced in one step.
#include <utility>

#include "platform/json/json.h"
#include "platform/os/file.h"
#include "platform/os/path.h"
#include "saas/client.h"

namespace saas {

using platform::Fail;
using platform::Result;
using platform::json::Value;

namespace {

Result<Ledger> decodeLedger(const Value& value) {
  auto reader = platform::json::ObjectReader::Make(value, "ledger", /*null_ok=*/true);
  if (!reader) return Fail(reader.error());
  Ledger jobs;
  auto raw = reader->Raw("jobs");
  if (!raw) return jobs;
  if (!raw->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(platform::json::TypeName(*raw)) +
                    " into field ledger.jobs of type map[string]Job",
                platform::ErrorKind::kInvalid);
  }
  for (auto it = raw->begin(); it != raw->end(); ++it) {
    if (it.value().is_null()) {  // a null entry is a job with no fields
      jobs[it.key()] = model::Job{};
      continue;
    }
    auto job = model::DecodeJob(it.value());
    if (!job) return Fail(job.error());
    jobs[it.key()] = std::move(*job);
  }
  return jobs;
}

}  // namespace

Result<Ledger> Client::loadLedger() const {
  auto text = platform::os::ReadFile(platform::os::JoinPath(StateDir, kLedgerFile));
  if (!text) {
    if (text.error().Is(platform::ErrorKind::kNotFound)) return Ledger{};
    return Fail(text.error());
  }
  auto value = platform::json::Parse(*text);
  if (!value) return Fail(value.error());
  return decodeLedger(*value);
}

platform::Status Client::saveLedger(const Ledger& jobs) const {
  if (auto made = platform::os::MkdirAll(StateDir, 0700); !made) return made;
  Value members = Value::object();
  for (const auto& [manifestID, job] : jobs) {
    model::Job stored = job;
    stored.idempotent_reused = false;  // a held job is marked reused only when answered
    members[manifestID] = model::ToJSON(stored);
  }
  Value ledger = Value::object();
  ledger["jobs"] = std::move(members);
  platform::os::ReplaceOptions options;
  options.mode = 0600;
  options.temp_name = kLedgerTempFile;  // one writer at a time: the client's mutex
  return platform::os::WriteFileAtomic(platform::os::JoinPath(StateDir, kLedgerFile),
                                       platform::json::MarshalIndent(ledger), options);
}

}  // namespace saas

/*
 * Serves a fake job API over a LocalServer whose router maps four request patterns to Steps.
 * handle records every request. Then, under mu_, it either pops a scripted answer for the step or,
 * once the API key header matches, builds the normal answer from jobs_. Package creation grants
 * part URLs from the shared FakeStorage, and completion checks the parts that storage accepted
 * against the declared size and checksum. One counter, next_, numbers jobs, packages and uploads
 * alike.
 */
#include "testing/fake_saas.h"

#include <algorithm>
#include <set>

#include "platform/base/crypto.h"
#include "platform/base/io.h"
#include "platform/http/router.h"
#include "platform/http/serve.h"

namespace testing_util {

using platform::json::Value;

namespace {

FakeSaaS::Answer jsonAnswer(int status, const Value& body) {
  return {status, platform::json::Marshal(body), ""};
}

FakeSaaS::Answer errorAnswer(int status, const std::string& message) {
  return jsonAnswer(status, Value{{"error", message}});
}

// Missing members, non-object values and members of another type all yield "", which callers treat
// as absent.
std::string stringMember(const Value& v, const char* name) {
  auto it = v.is_object() ? v.find(name) : v.end();
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Yields -1 when the member is missing or not an integer, so {"total_bytes": "10"} reads as -1 and
// fails the size check.
int64_t intMember(const Value& v, const char* name) {
  auto it = v.is_object() ? v.find(name) : v.end();
  return it != v.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
}

}  // namespace

FakeSaaS::FakeSaaS(FakeStorage& storage, std::string apiKey)
    : storage_(storage), apiKey_(std::move(apiKey)) {
  platform::http::Router router;
  auto route = [&](const char* pattern, Step step) {
    (void)router.Handle(pattern, [this, step](platform::http::ResponseWriter& w,
                                              platform::http::Request& r) { handle(step, w, r); });
  };
  route("POST /jobs", Step::kCreateJob);
  route("POST /jobs/{job}/upload-packages", Step::kCreatePackage);
  route("POST /jobs/{job}/upload-packages/{package}/complete", Step::kComplete);
  route("GET /jobs/{job}", Step::kGetJob);
  server_ = std::make_unique<LocalServer>(router);
}

FakeSaaS::~FakeSaaS() { server_.reset(); }

std::string FakeSaaS::url(std::string_view path) const { return server_->url(path); }

void FakeSaaS::SetPartSize(int64_t bytes) {
  std::lock_guard lock(mu_);
  partSize_ = bytes;
}

void FakeSaaS::Script(Step step, std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  scripts_[step] = std::move(answers);
}

void FakeSaaS::EditGrants(std::function<void(Value&)> edit) {
  std::lock_guard lock(mu_);
  editGrant_ = std::move(edit);
}

// Replaces any job with the same id. Package ids take values from next_, so they do not collide
// with the ids that createJob and createPackage give out.
void FakeSaaS::AddJob(const std::string& jobID, const std::string& state,
                      const std::vector<std::string>& packageStates) {
  std::lock_guard lock(mu_);
  job j;
  j.id = jobID;
  j.state = state;
  for (const auto& packageState : packageStates) {
    package p;
    p.id = "pkg-" + std::to_string(next_++);
    p.state = packageState;
    j.packages.push_back(p);
  }
  jobs_[jobID] = std::move(j);
}

std::vector<FakeSaaS::Call> FakeSaaS::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeSaaS::Call> FakeSaaS::Calls(Step step) const {
  std::vector<Call> out;
  for (auto& c : Calls()) {
    if (c.step == step) out.push_back(std::move(c));
  }
  return out;
}

void FakeSaaS::handle(Step step, platform::http::ResponseWriter& w, platform::http::Request& r) {
  // A body that cannot be read within 8 MiB is recorded as empty text with a null json.
  auto text = platform::ReadAll(*r.body, 8 << 20);
  Call call{step, r.method, r.path, r.headers, text ? *text : "", Value()};
  if (auto parsed = platform::json::Parse(call.body)) call.json = std::move(*parsed);

  Answer answer;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // A scripted answer wins even over a missing or wrong API key; operator[] leaves an empty
    // script entry for steps never scripted.
    auto& script = scripts_[step];
    if (!script.empty()) {
      answer = std::move(script.front());
      script.erase(script.begin());
    } else if (r.headers.Get("X-M4RQ7Z-API-Key") != apiKey_) {
      answer = errorAnswer(401, "invalid API key");
    } else if (step == Step::kCreateJob) {
      answer = createJob(call.json);
    } else if (step == Step::kCreatePackage) {
      answer = createPackage(r.PathValue("job"), call.json);
    } else if (step == Step::kComplete) {
      answer = complete(r.PathValue("job"), r.PathValue("package"), call.json);
    } else {
      answer = getJob(r.PathValue("job"));
    }
  }
  w.headers().Set("Content-Type", "application/json");
  if (!answer.location.empty()) w.headers().Set("Location", answer.location);
  w.WriteHeader(answer.status);
  (void)w.Write(answer.body);
}

FakeSaaS::Answer FakeSaaS::createJob(const Value& body) {
  if (stringMember(body, "tenant_id").empty()) return errorAnswer(400, "tenant_id is required");
  job j;
  // next_ is shared, so the first job of a fresh instance is sj-1, and a package created next gets
  // pkg-2 with upload-3.
  j.id = "sj-" + std::to_string(next_++);
  j.request = body;
  jobs_[j.id] = j;
  return jsonAnswer(201, Value{{"job", {{"job_id", j.id}, {"state", j.state}}}});
}

FakeSaaS::Answer FakeSaaS::createPackage(const std::string& jobID, const Value& body) {
  auto found = jobs_.find(jobID);
  if (found == jobs_.end()) return errorAnswer(404, "job not found");
  package p;
  // Ids are taken before the checks below, so a rejected request still advances next_.
  p.id = "pkg-" + std::to_string(next_++);
  p.uploadID = "upload-" + std::to_string(next_++);
  p.totalBytes = intMember(body, "total_bytes");
  p.checksum = stringMember(body, "checksum_sha256");
  if (p.totalBytes < 1 || p.checksum.size() != 64) return errorAnswer(400, "bad package");

  Value parts = Value::array();
  // There is one part per started partSize_ bytes. With 65536 and total_bytes 150000, n runs 1, 2,
  // 3 and stops at 4 because 196608 is not below 150000; a total of exactly 131072 gives two
  // parts.
  for (int64_t n = 1; (n - 1) * partSize_ < p.totalBytes; ++n) {
    parts.push_back(Value{{"part_number", n}, {"url", storage_.PartURL(p.uploadID, n)}});
  }
  Value grant = {{"method", "presigned_multipart_put"},
                 {"fields", {{"upload_id", p.uploadID},
                             {"part_size_bytes", partSize_},
                             {"parts", std::move(parts)}}}};
  // The hook edits only the grant that is sent. The stored package keeps its own upload id, so a
  // grant edited to another upload_id makes complete answer "unknown upload_id".
  if (editGrant_) editGrant_(grant);
  found->second.packages.push_back(p);
  return jsonAnswer(201, Value{{"upload_package", {{"package_id", p.id}, {"state", p.state}}},
                               {"transfer_grant", std::move(grant)}});
}

std::string FakeSaaS::partsProblem(const package& p, const Value& body) const {
  if (stringMember(body, "upload_id") != p.uploadID) return "unknown upload_id";
  auto parts = body.is_object() ? body.find("parts") : body.end();
  if (parts == body.end() || !parts->is_array() || parts->empty()) return "parts are required";
  // Listed in any order, each once, each with the ETag storage gave it.
  std::set<int64_t> numbers;
  // Numbers need not be contiguous here, but the digest below covers parts 1 to the count listed.
  // So listing 1 and 3 checks parts 1 and 2, and fails if 2 was never accepted.
  for (const auto& part : *parts) {
    int64_t n = intMember(part, "part_number");
    if (n < 1 || !numbers.insert(n).second) return "bad part number";
    std::string etag;
    // The ETag of the last 2xx request that storage recorded for this part is the one that counts,
    // so a retry that succeeded replaces an earlier success.
    for (const auto& seen : storage_.PartRequests(p.uploadID, n)) {
      if (seen.status >= 200 && seen.status <= 299) etag = seen.etag;
    }
    if (etag.empty() || stringMember(part, "etag") != etag) {
      return "part " + std::to_string(n) + " has the wrong etag";
    }
  }
  auto object = storage_.AssembledDigest(p.uploadID, static_cast<int64_t>(numbers.size()));
  // Also catches a client that lists fewer parts than were granted, since their bytes then fall
  // short of total_bytes.
  if (!object || object->bytes != p.totalBytes || object->sha256 != p.checksum) {
    return "parts do not make up the package";
  }
  return "";
}

FakeSaaS::Answer FakeSaaS::complete(const std::string& jobID, const std::string& packageID,
                                    const Value& body) {
  auto found = jobs_.find(jobID);
  if (found == jobs_.end()) return errorAnswer(404, "job not found");
  auto& packages = found->second.packages;
  auto p = std::find_if(packages.begin(), packages.end(),
                        [&](const package& q) { return q.id == packageID; });
  if (p == packages.end()) return errorAnswer(404, "package not found");
  // A problem with the parts becomes a 409 carrying its reason, and leaves the package and job
  // states as they were.
  if (std::string problem = partsProblem(*p, body); !problem.empty()) {
    return errorAnswer(409, problem);
  }
  p->state = "uploaded";
  // The job is marked uploaded as soon as any one of its packages completes.
  found->second.state = "uploaded";
  return jsonAnswer(200, Value{{"upload_package", {{"package_id", p->id}, {"state", p->state}}}});
}

FakeSaaS::Answer FakeSaaS::getJob(const std::string& jobID) const {
  auto found = jobs_.find(jobID);
  if (found == jobs_.end()) return errorAnswer(404, "job not found");
  Value packages = Value::array();
  for (const auto& p : found->second.packages) {
    packages.push_back(Value{{"package_id", p.id}, {"state", p.state}});
  }
  return jsonAnswer(200, Value{{"job", {{"job_id", found->second.id},
                                        {"state", found->second.state}}},
                               {"upload_packages", std::move(packages)}});
}

}  // namespace testing_util

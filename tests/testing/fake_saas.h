// A stand-in for the hosted SaaS job API, for tests: create job, create
// upload package (granting presigned part URLs of a FakeStorage), complete
// (which checks the parts storage accepted against the package's size and
// checksum) and get job; every request recorded, and answers scripted per
// kind of request. Plain HTTP on 127.0.0.1, port chosen by the system.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/headers.h"
#include "platform/json/json.h"
#include "testing/fake_storage.h"
#include "testing/local_server.h"

namespace testing_util {

class FakeSaaS {
 public:
  // The kinds of request, for scripts and for picking recorded calls.
  enum class Step { kCreateJob, kCreatePackage, kComplete, kGetJob };

  struct Call {
    Step step;
    std::string method;
    std::string path;
    platform::http::Headers headers;
    std::string body;             // as received
    platform::json::Value json;   // the body parsed; null when it is not JSON
  };

  // A scripted answer: sent instead of the normal one, which then does not
  // happen (no job or package is made, nothing is completed).
  struct Answer {
    Answer(int status = 200, std::string body = "", std::string location = "")
        : status(status), body(std::move(body)), location(std::move(location)) {}
    int status;
    std::string body;
    std::string location;  // Location header, when set
  };

  // Grants part URLs of storage, which must outlive this object; requests
  // must carry apiKey.
  FakeSaaS(FakeStorage& storage, std::string apiKey);
  ~FakeSaaS();
  FakeSaaS(const FakeSaaS&) = delete;
  FakeSaaS& operator=(const FakeSaaS&) = delete;

  std::string url(std::string_view path = "") const;  // "http://127.0.0.1:port" + path

  // The part size of later grants (default 64 KiB).
  void SetPartSize(int64_t bytes);
  // The answers to the next requests of one step, in order; once used up,
  // requests are served normally again.
  void Script(Step step, std::vector<Answer> answers);
  // Called on each later grant (the transfer_grant object) before it is sent.
  void EditGrants(std::function<void(platform::json::Value& grant)> edit);
  // Adds a job with packages in the given states, as if it had been
  // submitted; for tests that only read jobs.
  void AddJob(const std::string& jobID, const std::string& state,
              const std::vector<std::string>& packageStates);

  // Every request so far, in arrival order, or those of one step.
  std::vector<Call> Calls() const;
  std::vector<Call> Calls(Step step) const;

 private:
  struct package {
    std::string id;
    std::string uploadID;
    int64_t totalBytes = 0;
    std::string checksum;
    std::string state = "pending";
  };
  struct job {
    std::string id;
    std::string state = "created";
    platform::json::Value request;
    std::vector<package> packages;
  };

  void handle(Step step, platform::http::ResponseWriter& w, platform::http::Request& r);
  // The normal answers; called with mu_ held.
  Answer createJob(const platform::json::Value& body);
  Answer createPackage(const std::string& jobID, const platform::json::Value& body);
  Answer complete(const std::string& jobID, const std::string& packageID,
                  const platform::json::Value& body);
  Answer getJob(const std::string& jobID) const;
  // Why storage's parts do not make up the package; "" when they do.
  std::string partsProblem(const package& p, const platform::json::Value& body) const;

  FakeStorage& storage_;
  std::string apiKey_;
  mutable std::mutex mu_;
  int64_t partSize_ = 64 << 10;
  std::map<Step, std::vector<Answer>> scripts_;
  std::function<void(platform::json::Value&)> editGrant_;
  std::vector<Call> calls_;
  std::map<std::string, job> jobs_;
  int next_ = 1;
  // Last, so it stops first: handlers use everything above.
  std::unique_ptr<LocalServer> server_;
};

}  // namespace testing_util

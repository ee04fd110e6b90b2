// A stand-in for object storage in tests: an HTTPS server on 127.0.0.1 that
// takes multipart part PUTs at the signed URLs it hands out, records every
// request, keeps the parts it accepted, and answers as scripted per part.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/hashing.h"
#include "platform/http/handler.h"
#include "platform/http/headers.h"
#include "platform/http/server.h"
#include "testing/certs.h"

namespace testing_util {

// One answer to a part PUT. The default is what storage gives for a part it
// accepts: 200 with a quoted ETag.
struct StorageAnswer {
  int status = 200;
  bool etag = true;      // send ETag: ETagFor(body received)
  std::string location;  // Location header, when set
  std::string body;      // answer body
  // Read the request body, then wait for Release of this part (or the end of
  // the storage) before answering; a client that goes away meanwhile gets
  // no answer and the request is marked abandoned.
  bool hold = false;
};

// Shorthands: an answer with the given status and no ETag (an error, a
// redirect to location, or a success without receipt), a 2xx with ETag and
// the given body, and any answer held back until released.
StorageAnswer Answer(int status, std::string location = "");
StorageAnswer Accept(int status = 200, std::string body = "");
StorageAnswer Held(StorageAnswer answer = {});

// What storage saw of one request, and what it did.
struct StorageRequest {
  std::string method;
  std::string path;
  std::string raw_query;
  std::string upload_id;    // the uploadId parameter
  int64_t part_number = 0;  // the partNumber parameter, 0 when absent or bad
  platform::http::Headers headers;
  std::optional<int64_t> content_length;  // as declared
  int64_t body_bytes = 0;                 // as received
  std::string body_sha256;
  int status = 0;           // the answer's status; 0 when none was sent
  std::string etag;         // the answer's ETag, "" when none
  bool abandoned = false;   // the client left before the answer
  bool finished = false;    // the handler has returned (WaitIdle)
  std::chrono::steady_clock::time_point arrived;  // when its header was read
};

class FakeStorage {
 public:
  // Serves HTTPS on 127.0.0.1 port 0 with the given certificate and key.
  static platform::Result<std::unique_ptr<FakeStorage>> Start(const TestCertificates& certs);
  // Lets held answers go and stops the server, waiting for its handlers.
  ~FakeStorage();
  FakeStorage(const FakeStorage&) = delete;
  FakeStorage& operator=(const FakeStorage&) = delete;

  int port() const { return port_; }
  std::string Origin() const;  // "https://127.0.0.1:PORT"

  // A presigned-style URL for one part:
  // Origin()/bucket/object.zip?uploadId=U&partNumber=N&X-Signature=S. A PUT
  // whose path or query differs in any way is answered 403.
  std::string PartURL(std::string_view upload_id, int64_t part_number) const;

  // The answers to the next PUTs of one part, in order; once used up, parts
  // are accepted with the default answer.
  void Script(std::string_view upload_id, int64_t part_number, std::vector<StorageAnswer> answers);
  // Lets the held answers of one part go now and answers later ones at once.
  void Release(std::string_view upload_id, int64_t part_number);

  // Wait, at most timeout, until at least n answers of the upload are held
  // at once / until at least n of its requests have been handled / until no
  // request at all is being handled. False on time-out.
  bool WaitHeld(std::string_view upload_id, size_t n, std::chrono::milliseconds timeout);
  bool WaitFinished(std::string_view upload_id, size_t n, std::chrono::milliseconds timeout);
  bool WaitIdle(std::chrono::milliseconds timeout);
  // The most requests of one upload that were being handled at one moment.
  size_t MaxActive(std::string_view upload_id) const;

  // Every request so far in arrival order, or those of one part.
  std::vector<StorageRequest> Requests() const;
  std::vector<StorageRequest> PartRequests(std::string_view upload_id, int64_t part_number) const;

  // The object assembled from parts 1..parts of the upload (the last
  // accepted body of each); nullopt when one of them was never accepted.
  std::optional<std::string> Assemble(std::string_view upload_id, int64_t parts) const;
  // Its size and SHA-256, without making it.
  std::optional<platform::HashedCopy> AssembledDigest(std::string_view upload_id,
                                                     int64_t parts) const;

  // The ETag storage gives a part: a quoted digest of its bytes.
  static std::string ETagFor(std::string_view body);

 private:
  using PartKey = std::pair<std::string, int64_t>;

  FakeStorage() = default;
  void handle(platform::http::ResponseWriter& w, platform::http::Request& r);
  std::string signature(std::string_view upload_id, std::string_view part_number) const;
  size_t begin(platform::http::Request& r);
  StorageAnswer nextAnswer(const PartKey& key);
  // Waits for a held answer's release; false when the client left first.
  bool waitRelease(const PartKey& key, platform::http::Request& r);
  // Notes the answer (and keeps an accepted part) before it is sent.
  void record(size_t index, const PartKey& key, const StorageAnswer& answer,
              const std::string& etag, std::string body);
  // The ETag of a body whose SHA-256 is sha256.
  static std::string etagOf(const std::string& sha256);
  void finish(size_t index);

  std::string secret_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<StorageRequest> requests_;
  std::map<PartKey, std::vector<StorageAnswer>> scripts_;
  std::map<PartKey, std::string> accepted_;
  std::set<PartKey> released_;
  size_t active_ = 0;
  // Per upload ID.
  struct uploadCounts {
    size_t held = 0;
    size_t active = 0;
    size_t most_active = 0;
    size_t finished = 0;
  };
  std::map<std::string, uploadCounts, std::less<>> counts_;
  bool closing_ = false;
  // Last, so it stops first: handlers use everything above.
  std::unique_ptr<platform::http::Server> server_;
};

}  // namespace testing_util

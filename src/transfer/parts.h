// Multipart part uploads: a file sent part by part to the URLs of a transfer
// grant, either presigned storage URLs or Relay upload-part paths, with
// bounded parallelism and retries, giving one receipt per part.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace transfer {

// The path prefix of a part URL that a Relay put in place of a storage URL;
// the rest of the path is the Relay's token.
inline constexpr std::string_view kRelayPartPrefix = "/v1/upload-parts/";

// One part's destination as granted: a 1-based part number and either an
// absolute https URL or a Relay path kRelayPartPrefix + token.
struct PartGrant {
  int64_t part_number = 0;
  std::string url;
};

// One uploaded part: its number and the ETag header value exactly as the
// answer carried it, surrounding quotes included.
struct PartReceipt {
  int64_t part_number = 0;
  std::string etag;

  bool operator==(const PartReceipt&) const = default;
};

// {"part_number":N,"url":"..."} and {"part_number":N,"etag":"..."}.
platform::json::Value ToJSON(const PartGrant& grant);
platform::json::Value ToJSON(const PartReceipt& receipt);
// Lenient decoding: member names match without regard to case, unknown
// members are ignored, absent or null members leave the field at its zero
// value; a member of the wrong type is an error.
platform::Result<PartGrant> DecodePartGrant(const platform::json::Value& value);
platform::Result<PartReceipt> DecodePartReceipt(const platform::json::Value& value);

// The uploader's settings. The caller fills them; Upload reads them only.
struct PartUploader {
  // For direct parts, and for relay parts when RelayClient is unset; unset
  // means the platform's default client.
  std::optional<platform::http::HttpClient> Client;
  // For relay parts (for example a QUIC/HTTP-3 client).
  std::optional<platform::http::HttpClient> RelayClient;
  // Origin that relay part paths are resolved against: https, or http on a
  // loopback IP literal; no user, query, fragment or path other than "/".
  std::string RelayOrigin;
  // The Authorization value sent with relay parts only.
  std::string Authorization;
  int Concurrency = 0;  // parts in flight at once; 0 means 4, else 1..32
  int Attempts = 0;     // attempts per part; 0 means 3, else 1..5
  // Base wait before a retry, doubled after each failed attempt; 0 or less
  // means 250 milliseconds.
  std::chrono::milliseconds RetryDelay{0};
  // Called with the bytes sent so far over all parts (a retried part's bytes
  // count again), from the sending threads, one call at a time.
  std::function<void(int64_t sent)> Sent;

  // Sends bytes [0, size) of reader as the parts of grants, partSize bytes
  // each (the last may be shorter), and returns one receipt per part sorted
  // by part number, or the first error. Every plan and setting is checked
  // before any request; then up to Concurrency parts are sent at once,
  // started in grant order. A part that fails for good cancels the parts in
  // flight; an ended ctx gives ctx's error. reader is read only by positioned
  // reads, from several threads, and must stay valid until Upload returns;
  // no thread outlives the call.
  platform::Result<std::vector<PartReceipt>> Upload(const platform::ContextPtr& ctx,
                                                    platform::ReaderAt* reader, int64_t size,
                                                    int64_t partSize,
                                                    const std::vector<PartGrant>& grants) const;

 private:
  // One part, resolved from its grant.
  struct partTarget {
    PartGrant grant;
    std::string url;     // where the PUT goes
    bool relay = false;  // sent to the Relay, with Authorization
    int64_t offset = 0;
    int64_t length = 0;
  };

  // The checked targets in grant order, or the first planning error.
  platform::Result<std::vector<partTarget>> planParts(const platform::ReaderAt* reader,
                                                      int64_t size, int64_t partSize,
                                                      const std::vector<PartGrant>& grants) const;
  // Applies the defaults of Concurrency, Attempts and RetryDelay, then checks
  // their ranges.
  platform::Status normalizeLimits();
  // Sends one part with retries: the receipt, the context's error, or
  // "part N upload failed (status S)".
  platform::Result<PartReceipt> uploadPart(const platform::ContextPtr& ctx,
                                           platform::ReaderAt& reader,
                                           const partTarget& target) const;

  std::shared_ptr<platform::ProgressTotal> sent_;  // set for one Upload call
};

}  // namespace transfer

// Inside the SaaS client: the answers it relies on, and the part uploads to
// the storage URLs of an upload grant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/os/file.h"
#include "transfer/parts.h"

namespace saas {

// The create-job answer's job.job_id; "" when the answer has none. A member
// of the wrong type is a decoding error.
platform::Result<std::string> decodeJobID(const platform::json::Value& answer);

// What a create-package answer grants.
struct uploadGrant {
  std::string packageID;  // upload_package.package_id, not tested
  std::string method;     // transfer_grant.method, only quoted in errors
  std::string uploadID;   // transfer_grant.fields.upload_id
  int64_t partSize = 0;   // transfer_grant.fields.part_size_bytes
  std::vector<transfer::PartGrant> parts;  // in the order listed
};

// Decodes a create-package answer (lenient: unknown members ignored, names
// matched without regard to case, null as absent). Whether the grant is
// usable is the caller's test.
platform::Result<uploadGrant> decodeGrant(const platform::json::Value& answer);

// Uploads the grant's parts of the package file (size bytes) one at a time,
// in the order listed, with client, and returns their receipts in that
// order. Part N is bytes [(N-1) * partSize, that + partSize) cut at the
// package's end. No retry: the first failing part ends the upload. The part
// numbers are not required to be distinct, ordered or complete, but each
// must name bytes of the package.
platform::Result<std::vector<transfer::PartReceipt>> uploadParts(
    const platform::ContextPtr& ctx, const platform::http::HttpClient& client,
    platform::os::File& package, int64_t size, const uploadGrant& grant);

}  // namespace saas

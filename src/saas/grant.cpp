/*
 * Decodes the two API answers the client relies on and uploads package parts to storage.
 * decodeJobID and decodeGrant walk nested objects with objectMember, which treats an absent or
 * null member as missing and any non-object as an error. readString and the Int64 read leave a
 * field untouched when its value is absent, so a sparse answer decodes to empty or zero fields
 * instead of failing. uploadParts then turns each listed part number into a byte range of the
 * package file and sends it with putPart, collecting ETag receipts in grant order.
 */
#include "saas/grant.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "saas/client.h"

namespace saas {

using platform::Fail;
using platform::Result;
using platform::json::ObjectReader;
using platform::json::Value;

namespace {

// The member name of record as an object reader; nullopt when it is absent
// or null. A member that is not an object is a decoding error.
Result<std::optional<ObjectReader>> objectMember(ObjectReader& record, std::string_view recordName,
                                                 std::string_view name, Value& holder) {
  // Absent or null yields no reader. The value is moved into holder, which the caller keeps alive
  // while the reader is used, and "record.name" labels any type error.
  auto raw = record.Raw(name);
  if (!raw) return std::optional<ObjectReader>();
  holder = std::move(*raw);
  auto reader = ObjectReader::Make(holder, std::string(recordName) + "." + std::string(name));
  if (!reader) return Fail(reader.error());
  return std::optional<ObjectReader>(std::move(*reader));
}

platform::Status readString(ObjectReader& record, std::string_view name, std::string& out) {
  auto value = record.String(name);
  if (!value) return Fail(value.error());
  // An absent member leaves out as it was, so the field keeps its earlier value, empty for a fresh
  // grant.
  if (*value) out = std::move(**value);
  return {};
}

platform::Status decodeFields(ObjectReader& fields, uploadGrant& grant) {
  if (auto s = readString(fields, "upload_id", grant.uploadID); !s) return s;
  auto size = fields.Int64("part_size_bytes");
  if (!size) return Fail(size.error());
  // partSize is set only when part_size_bytes is present; otherwise it stays 0, which usableGrant
  // refuses later.
  if (*size) grant.partSize = **size;
  auto parts = fields.Raw("parts");
  // Absent parts leave the list empty; parts that are present but not an array give an
  // invalid-kind error naming the field path.
  if (!parts) return {};
  if (!parts->is_array()) {
    return Fail("json: cannot unmarshal " + std::string(platform::json::TypeName(*parts)) +
                    " into field createPackageResponse.transfer_grant.fields.parts of type "
                    "[]PartGrant",
                platform::ErrorKind::kInvalid);
  }
  // Elements are decoded in order, and the first bad one fails the whole decode.
  for (const auto& element : *parts) {
    auto part = transfer::DecodePartGrant(element);
    if (!part) return Fail(part.error());
    grant.parts.push_back(std::move(*part));
  }
  return {};
}

}  // namespace

Result<std::string> decodeJobID(const Value& answer) {
  // A null answer is accepted and decodes like an empty object, giving an empty job ID.
  auto reader = ObjectReader::Make(answer, "createJobResponse", /*null_ok=*/true);
  if (!reader) return Fail(reader.error());
  Value holder;
  auto job = objectMember(*reader, "createJobResponse", "job", holder);
  if (!job) return Fail(job.error());
  std::string id;
  if (*job) {
    if (auto s = readString(**job, "job_id", id); !s) return Fail(s.error());
  }
  return id;
}

Result<uploadGrant> decodeGrant(const Value& answer) {
  auto reader = ObjectReader::Make(answer, "createPackageResponse", /*null_ok=*/true);
  if (!reader) return Fail(reader.error());
  uploadGrant grant;
  Value packageHolder, grantHolder, fieldsHolder;
  auto package = objectMember(*reader, "createPackageResponse", "upload_package", packageHolder);
  if (!package) return Fail(package.error());
  if (*package) {
    if (auto s = readString(**package, "package_id", grant.packageID); !s) return Fail(s.error());
  }
  auto transfer = objectMember(*reader, "createPackageResponse", "transfer_grant", grantHolder);
  if (!transfer) return Fail(transfer.error());
  // Without transfer_grant only packageID can be set, so usableGrant refuses the result.
  if (!*transfer) return grant;
  if (auto s = readString(**transfer, "method", grant.method); !s) return Fail(s.error());
  auto fields = objectMember(**transfer, "createPackageResponse.transfer_grant", "fields",
                             fieldsHolder);
  if (!fields) return Fail(fields.error());
  if (*fields) {
    if (auto s = decodeFields(**fields, grant); !s) return Fail(s.error());
  }
  return grant;
}

namespace {

std::string partText(int64_t number) { return "upload SaaS part " + std::to_string(number); }

// Sends one part's bytes to its storage URL: the receipt, or the failure in
// the words the Agent sees. Only Content-Type goes along: never the API key.
Result<transfer::PartReceipt> putPart(const platform::ContextPtr& ctx,
                                      const platform::http::HttpClient& client,
                                      platform::os::File& package, const transfer::PartGrant& part,
                                      int64_t offset, int64_t length) {
  // Each part gets its own request to the URL from the grant, carrying none of the API headers
  // that doJSON sets.
  auto request = platform::http::NewRequest("PUT", part.url);
  if (!request) return Fail(request.error().Wrap(partText(part.part_number)));
  // The body streams length bytes from offset through the shared package handle, and
  // content_length announces the same length.
  platform::SectionReader body(package, offset, length);
  request->body = &body;
  request->content_length = length;
  request->headers.Set("Content-Type", "application/octet-stream");
  request->max_response_body = kMaxStorageAnswerBytes;
  auto answer = client.Do(ctx, *request);
  if (!answer) return Fail(answer.error().Wrap(partText(part.part_number)));
  // The answer body is dropped unread beyond the cap: storage has spoken
  // with its status and ETag.
  if (answer->status_code < 200 || answer->status_code > 299) {
    return Fail(platform::Error(partText(part.part_number) + " returned " + answer->status)
                    .WithPeerStatus(answer->status_code));
  }
  // A 2xx answer without an ETag header fails the part, because each receipt passed to the
  // complete request carries one.
  std::string etag = answer->headers.Get("ETag");
  if (etag.empty()) return Fail(partText(part.part_number) + " returned no ETag");
  return transfer::PartReceipt{.part_number = part.part_number, .etag = std::move(etag)};
}

}  // namespace

Result<std::vector<transfer::PartReceipt>> uploadParts(const platform::ContextPtr& ctx,
                                                       const platform::http::HttpClient& client,
                                                       platform::os::File& package, int64_t size,
                                                       const uploadGrant& grant) {
  std::vector<transfer::PartReceipt> receipts;
  // One receipt per listed part at most, since each part either yields one receipt or ends the
  // upload.
  receipts.reserve(grant.parts.size());
  for (const auto& part : grant.parts) {
    const int64_t n = part.part_number;
    // A number below 1 would name bytes before the package's start.
    if (n < 1) return Fail("upload grant contains invalid part " + std::to_string(n));
    // Part n starts at (n - 1) * partSize; compared without multiplying, so
    // no part number can overflow the offset.
    if (size < 1 || n - 1 > (size - 1) / grant.partSize) {
      return Fail("upload grant contains excess part " + std::to_string(n));
    }
    // Size 25 with partSize 10: part 3 passes the check because 2 > 24 / 10 = 2 is false, and gets
    // offset 20 and length min(5, 10) = 5; part 4 fails because 3 > 2. A package of size 0 refuses
    // every part.
    const int64_t offset = (n - 1) * grant.partSize;
    const int64_t length = std::min(size - offset, grant.partSize);
    auto receipt = putPart(ctx, client, package, part, offset, length);
    // The first failing part ends the loop, and parts already sent are left as they are.
    if (!receipt) return Fail(receipt.error());
    receipts.push_back(std::move(*receipt));
  }
  return receipts;
}

}  // namespace saas

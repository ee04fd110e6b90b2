// Decoding helpers shared by the record decoders of this namespace.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"
#include "platform/base/error.h"
#include "platform/json/json.h"

namespace model {

// The decoder's wording for a member of the wrong JSON type.
platform::Error fieldTypeError(std::string_view record, std::string_view name,
                               const platform::json::Value& got, std::string_view want);

// An arguments member: absent or null gives no entries; anything but an
// object is a type error. Numbers become doubles, as the sealing form reads them.
platform::Result<Arguments> decodeArguments(const std::optional<platform::json::Value>& raw,
                                            std::string_view record);

// Copies each present, non-null member into its field, in the given order;
// the first type error is returned and later fields are left alone.
platform::Status readFields(
    platform::json::ObjectReader& reader,
    std::initializer_list<std::pair<std::string_view, std::string*>> fields);
platform::Status readFields(
    platform::json::ObjectReader& reader,
    std::initializer_list<std::pair<std::string_view, int64_t*>> fields);

// The array elements of a member, or nullopt when absent or null.
platform::Result<std::optional<platform::json::Value>> arrayMember(
    platform::json::ObjectReader& reader, std::string_view record, std::string_view name,
    std::string_view want);

// The elements of an array member, each decoded with decode, or nullopt when
// the member is absent or null; the first failure is returned.
template <class T>
platform::Result<std::optional<std::vector<T>>> decodeList(
    platform::json::ObjectReader& reader, std::string_view record, std::string_view name,
    std::string_view want, platform::Result<T> (*decode)(const platform::json::Value&)) {
  auto raw = arrayMember(reader, record, name, want);
  if (!raw) return platform::Fail(raw.error());
  if (!*raw) return std::optional<std::vector<T>>();
  std::vector<T> out;
  out.reserve((*raw)->size());
  for (const auto& element : **raw) {
    auto decoded = decode(element);
    if (!decoded) return platform::Fail(decoded.error());
    out.push_back(std::move(*decoded));
  }
  return std::optional<std::vector<T>>(std::move(out));
}

}  // namespace model

/*
 * Converts free-form argument maps between the stored nlohmann::json form and the output Value
 * form, and supplies small field readers that the record decoders share. Both conversions turn
 * every number into a double and every type not listed into null. The readers copy a field only
 * when it is present, so an absent field keeps whatever value the caller gave the target.
 */
#include <string>

#include "model/decode.h"
#include "model/records.h"

namespace model {
namespace {

using platform::json::Value;

// Output form of one argument value: objects with sorted keys (nlohmann::json
// iterates in key order), every number as a double. These conversions recurse
// once per level; arguments only come from parsed documents, which the parser
// keeps within platform::json::kMaxDepth.
Value argumentValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      Value out = Value::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = argumentValue(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      Value out = Value::array();
      for (const auto& e : v) out.push_back(argumentValue(e));
      return out;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integers above 2^53 lose precision: 9007199254740993 comes out as 9007199254740992.
      return Value(v.get<double>());
    case nlohmann::json::value_t::string:
      return Value(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return Value(v.get<bool>());
    default:
      return Value(nullptr);
  }
}

// Stored form of one decoded argument value: an unordered-key tree (sorted at
// every depth) with every number as a double.
nlohmann::json storedValue(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = storedValue(it.value());
      return out;
    }
    case Value::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(storedValue(e));
      return out;
    }
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return nlohmann::json(v.get<double>());
    case Value::value_t::string:
      return nlohmann::json(v.get_ref<const std::string&>());
    case Value::value_t::boolean:
      return nlohmann::json(v.get<bool>());
    default:
      return nlohmann::json(nullptr);
  }
}

}  // namespace

platform::json::Value ArgumentsToJSON(const Arguments& args) {
  Value out = Value::object();
  for (const auto& [key, value] : args) out[key] = argumentValue(value);
  return out;
}

// Builds the error text used for a member of the wrong JSON type, for example "json: cannot
// unmarshal <TypeName of got> into field BatchDraft.arguments of type map[string]any".
platform::Error fieldTypeError(std::string_view record, std::string_view name, const Value& got,
                               std::string_view want) {
  return platform::Error("json: cannot unmarshal " + std::string(platform::json::TypeName(got)) +
                             " into field " + std::string(record) + "." + std::string(name) +
                             " of type " + std::string(want),
                         platform::ErrorKind::kInvalid);
}

platform::Result<Arguments> decodeArguments(const std::optional<Value>& raw,
                                            std::string_view record) {
  Arguments out;
  // An absent arguments member gives an empty map, not an error.
  if (!raw) return out;
  if (!raw->is_object()) {
    return platform::Fail(fieldTypeError(record, "arguments", *raw, "map[string]any"));
  }
  // Keys are copied as they stand, and each value goes through storedValue, so {"n": 3} is stored
  // with n as 3.0.
  for (auto it = raw->begin(); it != raw->end(); ++it) out[it.key()] = storedValue(it.value());
  return out;
}

platform::Result<std::optional<Value>> arrayMember(platform::json::ObjectReader& reader,
                                                   std::string_view record,
                                                   std::string_view name,
                                                   std::string_view want) {
  auto raw = reader.Raw(name);
  // An absent member passes through as nullopt and only a present non-array fails, so callers must
  // still handle absence.
  if (raw && !raw->is_array()) return platform::Fail(fieldTypeError(record, name, *raw, want));
  return raw;
}

platform::Status readFields(
    platform::json::ObjectReader& reader,
    std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  for (auto [name, field] : fields) {
    auto s = reader.String(name);
    if (!s) return platform::Fail(s.error());
    // The outer check is whether the read succeeded; the inner one is whether the member was
    // present. An absent member leaves *field untouched.
    if (*s) *field = **s;
  }
  return {};
}

platform::Status readFields(
    platform::json::ObjectReader& reader,
    std::initializer_list<std::pair<std::string_view, int64_t*>> fields) {
  for (auto [name, field] : fields) {
    auto n = reader.Int64(name);
    if (!n) return platform::Fail(n.error());
    // Integers follow the same two-level result: a missing member leaves the target as the caller
    // initialised it.
    if (*n) *field = **n;
  }
  return {};
}

}  // namespace model

// JSON in the system's one output form, and reading helpers with the system's
// decoding rules. Trees to be written are nlohmann::ordered_json so records
// keep their declared member order; members built from maps are inserted in
// ascending byte order by the caller (or come from a sorted nlohmann::json).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace platform::json {

using Value = nlohmann::ordered_json;  // output trees, insertion order kept

// Compact form: no white space. Strings escape `"`, `\`, controls (\b \f \n
// \r \t, others \u00xx), `<` `>` `&` U+2028 U+2029 as \u escapes and each
// invalid UTF-8 byte as \ufffd. Integers print in decimal; floating-point
// numbers in ECMAScript's shortest form (1, 1e+21, 1e-7); a non-finite number,
// which no parsed input can hold, prints as null.
std::string Marshal(const Value& value);
std::string Marshal(const nlohmann::json& value);
// Indented with two spaces per level, "key": value; no final line feed.
std::string MarshalIndent(const Value& value);
std::string MarshalIndent(const nlohmann::json& value);

// The escaped, quoted form of one string.
void AppendQuoted(std::string& out, std::string_view s);
// ECMAScript Number::toString of a finite double.
std::string FormatNumber(double d);

// The deepest nesting of arrays and objects a parsed document may hold; the
// outermost array or object is level 1. Records nest at most four levels (a
// batch draft, its items, one item, its arguments) and the argument values
// people write are a few levels more, so 64 refuses nothing real. Every walk
// over a parsed tree (copying, comparing, writing it, converting arguments)
// recurses once per level, and this bound is what keeps those walks within
// the stack of any thread, whatever the input.
inline constexpr int kMaxDepth = 64;

// Parses exactly one JSON value; only white space may follow it. Object
// members keep their input order. Messages start with "json: ". A value
// nested deeper than kMaxDepth fails with "json: nesting deeper than 64
// levels" as soon as the parser reaches that level, before it is built. The
// kind is kUnexpectedEOF when the text ends inside the value, else kInvalid.
Result<Value> Parse(std::string_view text);
// Parses the first JSON value of text, by the same rules, and ignores what
// follows it.
Result<Value> ParseFirst(std::string_view text);

// The JSON type name used in decoding errors ("string", "number", "object").
std::string_view TypeName(const Value& value);

// Decoding of one JSON object into a record, following the system's rules:
// a member matches a field whose name equals it ignoring ASCII case (the
// last matching member wins), unknown members are ignored unless the reader
// is strict, and null leaves a field untouched.
class ObjectReader {
 public:
  // `record` names the record in messages. Fails unless value is an object
  // (null is accepted as an empty object when null_ok).
  static Result<ObjectReader> Make(const Value& value, std::string_view record,
                                   bool null_ok = false);

  // Each returns the member's value when present and of the right type,
  // nullopt when absent or null, or the decoding error.
  Result<std::optional<std::string>> String(std::string_view name);
  Result<std::optional<int64_t>> Int64(std::string_view name);
  Result<std::optional<bool>> Bool(std::string_view name);
  // Any JSON value (objects, arrays); null counts as absent.
  std::optional<Value> Raw(std::string_view name);
  // An object whose members are all strings, in input order.
  Result<std::optional<std::map<std::string, std::string>>> StringMap(std::string_view name);

  // For strict records: fails with `json: unknown field "name"` when the
  // object holds a member that matches none of the given field names.
  Status RejectUnknown(std::initializer_list<std::string_view> fields) const;

 private:
  ObjectReader(const Value* object, std::string record)
      : object_(object), record_(std::move(record)) {}
  const Value* Find(std::string_view name) const;
  Error TypeError(std::string_view name, const Value& got, std::string_view want) const;

  const Value* object_;  // null for a JSON null
  std::string record_;
};

}  // namespace platform::json

/*
 * Writes and reads JSON for the platform on top of nlohmann. WriteValue turns a tree into text by
 * its own rules: numbers in ECMAScript form from FormatNumber, strings escaped by AppendQuoted,
 * and non-finite floats and binary values written as null. Parsing goes through parse, which
 * drives nlohmann's SAX parser into boundedBuilder so that nesting depth is capped and parse
 * failures come back as Error values instead of exceptions. ObjectReader reads fields of a decoded
 * object by case-insensitive name and reports a wrong type with the record and field name in the
 * message.
 */
#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "platform/base/strings.h"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Recurses once per level: trees read from outside come from parse below and
// are at most kMaxDepth deep; deeper trees only come from the program itself.
template <class J>
void WriteValue(std::string& out, const J& v, int indent, int depth) {
  // Each line break is followed by d * indent spaces; with indent 2 at depth 3 that is 6 spaces.
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * indent, ' ');
  };
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    // A discarded value can only be left by a rejected parse; it is written as null so the output
    // stays valid JSON.
    case nlohmann::detail::value_t::discarded:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::detail::value_t::number_float: {
      double d = v.template get<double>();
      // JSON has no spelling for NaN or infinity, so they become null.
      out += std::isfinite(d) ? FormatNumber(d) : "null";
      return;
    }
    case nlohmann::detail::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return;
    // JSON text has no binary type, so binary values are written as null as well.
    case nlohmann::detail::value_t::binary:
      out += "null";
      return;
    case nlohmann::detail::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        // With indent 0 no line breaks or spaces are added, which gives the compact form used by
        // Marshal.
        if (indent) newline(depth + 1);
        WriteValue(out, e, indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::detail::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) newline(depth + 1);
        AppendQuoted(out, it.key());
        out.push_back(':');
        if (indent) out.push_back(' ');
        // The value sits one level deeper than its key, so nested containers indent one more step.
        WriteValue(out, it.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

// The JSON text of a value, compact (indent 0) or indented.
template <class J>
std::string Written(const J& value, int indent) {
  std::string out;
  WriteValue(out, value, indent, 0);
  return out;
}

std::string CleanParseMessage(const std::string& what) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; keep the rest.
  std::string_view w = what;
  // Only a message starting with a bracketed tag followed by "] " loses its prefix; any other text
  // is kept whole after "json: ".
  if (!w.empty() && w.front() == '[') {
    auto close = w.find("] ");
    if (close != std::string_view::npos) w.remove_prefix(close + 2);
  }
  return "json: " + std::string(w);
}

// Builds the tree with nlohmann's own builder while counting the nesting,
// and keeps the parser's complaint as an Error instead of throwing it. The
// parser itself keeps its state on the heap; the builder stops it at the
// first array or object deeper than kMaxDepth, before that level exists.
class boundedBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // text_size tells a parse that ran out of input from one that met a bad byte.
  boundedBuilder(Value& result, size_t text_size)
      : dom_(result, /*allow_exceptions=*/false), text_size_(text_size) {}

  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(number_integer_t n) { return dom_.number_integer(n); }
  bool number_unsigned(number_unsigned_t n) { return dom_.number_unsigned(n); }
  bool number_float(number_float_t n, const string_t& s) { return dom_.number_float(n, s); }
  bool string(string_t& s) { return dom_.string(s); }
  bool binary(binary_t& b) { return dom_.binary(b); }
  bool key(string_t& k) { return dom_.key(k); }
  // enter() runs before the level is built, so a level past kMaxDepth is refused before any of it
  // exists.
  bool start_object(size_t n) { return enter() && dom_.start_object(n); }
  bool start_array(size_t n) { return enter() && dom_.start_array(n); }
  bool end_object() {
    // Closing a container gives back the level that enter() counted when it opened.
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The parser places an error found at the end of the input one past it.
    error_ = Error(CleanParseMessage(e.what()),
                   position > text_size_ ? ErrorKind::kUnexpectedEOF : ErrorKind::kInvalid);
    // Returning false stops the parse; parse then reports error_.
    return false;
  }

  // Why the parse stopped; only meaningful after it failed.
  Error error() const { return error_.value_or(Error("json: invalid input", ErrorKind::kInvalid)); }

 private:
  bool enter() {
    // A container exactly kMaxDepth deep is still accepted; only the next level down fails.
    if (++depth_ <= kMaxDepth) return true;
    error_ = Error("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels",
                   ErrorKind::kInvalid);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  size_t text_size_;
  int depth_ = 0;
  std::optional<Error> error_;
};

// The one way every document from outside the process is read.
Result<Value> parse(std::string_view text, bool strict) {
  Value result;
  boundedBuilder builder(result, text.size());
  // With strict true the parser also requires nothing but whitespace after the value; with false
  // it stops after the first value.
  if (!Value::sax_parse(text.begin(), text.end(), &builder, Value::input_format_t::json, strict)) {
    return Fail(builder.error());
  }
  return result;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Bytes below 0x80 are single ASCII characters and are handled one at a time; higher bytes
    // start a UTF-8 sequence decoded below.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto rune = DecodeRune(s, i);
    // An undecodable byte becomes one U+FFFD, and the loop moves on by a single byte so the bytes
    // after it are still decoded.
    if (!rune) {
      out += "\\ufffd";
      ++i;
    } else if (rune->code == 0x2028) {
      out += "\\u2028";
      i += rune->size;
    } else if (rune->code == 0x2029) {
      out += "\\u2029";
      i += rune->size;
    } else {
      out.append(s.substr(i, rune->size));
      i += rune->size;
    }
  }
  out.push_back('"');
}

std::string FormatNumber(double d) {
  // Zero and negative zero both compare equal to 0, so both print as "0".
  if (d == 0) return "0";  // ECMAScript prints -0 as 0 too
  std::string out;
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  // Shortest round-trip digits in scientific form: "d.ddde±x".
  char buf[64];
  // Scientific form gives the shortest digits that round-trip plus a decimal exponent; 1234.5
  // gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars does not accept a leading '+', so that sign is skipped; a '-' is parsed as part of
  // the exponent.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
  int k = static_cast<int>(digits.size());
  // For 1234.5, digits is "12345" (k 5) and exp10 is 3, so n is 4: the decimal point falls after
  // four digits.
  int n = exp10 + 1;  // position of the decimal point
  // A whole number with at most 21 digits is padded with zeros: 1e20 has k 1 and n 21, giving "1"
  // followed by 20 zeros.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    // The printed exponent is n - 1, which equals exp10, with its sign always written.
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::string Marshal(const Value& value) { return Written(value, 0); }
std::string Marshal(const nlohmann::json& value) { return Written(value, 0); }
std::string MarshalIndent(const Value& value) { return Written(value, 2); }
std::string MarshalIndent(const nlohmann::json& value) { return Written(value, 2); }

// Strict parsing fails if anything but whitespace follows the first value.
Result<Value> Parse(std::string_view text) { return parse(text, /*strict=*/true); }

// A non-strict parse stops after the first value instead of requiring the end
// of the input.
Result<Value> ParseFirst(std::string_view text) { return parse(text, /*strict=*/false); }

std::string_view TypeName(const Value& value) {
  switch (value.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean: return "bool";
    case nlohmann::detail::value_t::string: return "string";
    case nlohmann::detail::value_t::array: return "array";
    case nlohmann::detail::value_t::object: return "object";
    // Integer, unsigned and float values all report the same name, "number".
    default: return "number";
  }
}

Result<ObjectReader> ObjectReader::Make(const Value& value, std::string_view record,
                                        bool null_ok) {
  // A null accepted through null_ok gives a reader with no object, so every field lookup reads as
  // absent.
  if (value.is_null() && null_ok) return ObjectReader(nullptr, std::string(record));
  if (!value.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(TypeName(value)) + " into value of type " +
                    std::string(record),
                ErrorKind::kInvalid);
  }
  return ObjectReader(&value, std::string(record));
}

const Value* ObjectReader::Find(std::string_view name) const {
  if (!object_) return nullptr;
  // Names are compared ignoring ASCII case and the loop does not stop early, so when several keys
  // match only by case the last one in the object wins.
  const Value* found = nullptr;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (EqualFoldASCII(it.key(), name)) found = &it.value();
  }
  return found;
}

Error ObjectReader::TypeError(std::string_view name, const Value& got,
                              std::string_view want) const {
  return Error("json: cannot unmarshal " + std::string(TypeName(got)) + " into field " + record_ +
                   "." + std::string(name) + " of type " + std::string(want),
               ErrorKind::kInvalid);
}

Result<std::optional<std::string>> ObjectReader::String(std::string_view name) {
  const Value* v = Find(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return Fail(TypeError(name, *v, "string"));
  return v->get<std::string>();
}

Result<std::optional<int64_t>> ObjectReader::Int64(std::string_view name) {
  const Value* v = Find(name);
  if (!v || v->is_null()) return std::nullopt;
  // nlohmann marks unsigned values as integers too, so this branch takes only the signed ones.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  // Unsigned values up to INT64_MAX are converted; larger ones and floats such as 1.0 fail as a
  // type error.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t{INT64_MAX}) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  return Fail(TypeError(name, *v, "int64"));
}

Result<std::optional<bool>> ObjectReader::Bool(std::string_view name) {
  const Value* v = Find(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) return Fail(TypeError(name, *v, "bool"));
  return v->get<bool>();
}

std::optional<Value> ObjectReader::Raw(std::string_view name) {
  const Value* v = Find(name);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

Result<std::optional<std::map<std::string, std::string>>> ObjectReader::StringMap(
    std::string_view name) {
  const Value* v = Find(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) return Fail(TypeError(name, *v, "map[string]string"));
  std::map<std::string, std::string> out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A non-string entry is reported under the map's own field name, with the entry's type and
    // "string" as the wanted type.
    if (!it.value().is_string()) return Fail(TypeError(name, it.value(), "string"));
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

Status ObjectReader::RejectUnknown(std::initializer_list<std::string_view> fields) const {
  if (!object_) return {};
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    bool known = false;
    // Known field names also match ignoring ASCII case, the same way Find does.
    for (auto f : fields) known = known || EqualFoldASCII(it.key(), f);
    if (!known) return Fail("json: unknown field " + Quote(it.key()), ErrorKind::kInvalid);
  }
  return {};
}

}  // namespace platform::json

/*
 * Reads command-line options into variables owned by the caller. Each registration goes through
 * Impl::Add, which records the value's printed default. Parse walks the arguments, looks each
 * option up in a name-ordered map and hands its text to that FlagValue's Set; on a bad option it
 * prints one line and the usage. Integers are read by ParseIntBase0 over ParseUintBase0, durations
 * by ParseDuration, and FormatDuration gives the text a duration prints as.
 */
#include "platform/flags/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "platform/base/strings.h"

namespace platform::flags {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// This is 2^63, the size of the most negative int64. Duration sums may reach it, and only a
// positive total is checked against k1e63 - 1 at the end.
constexpr uint64_t k1e63 = uint64_t{1} << 63;

// Setting bit 0x20 lower-cases an ASCII letter; callers only compare the result against letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the underscores in an integer text are digit separators: each one
// stands between two digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the last character: '^' at the start, '0' after a digit or base prefix,
  // '_' after an underscore, '!' after anything else. For example "1__2" fails at the second '_',
  // and "_1" fails at once.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore directly before a non-digit fails, and the return below rejects a trailing
    // one.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumError { kNone, kSyntax, kRange };

// An unsigned integer of at most bits bits, its base taken from the prefix:
// 0b or 0B binary, 0o, 0O or a bare leading 0 octal, 0x or 0X hexadecimal,
// otherwise decimal; underscores allowed as digit separators.
NumError ParseUintBase0(std::string_view s, int bits, uint64_t& out) {
  if (s.empty()) return NumError::kSyntax;
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading 0 means octal. "0" alone leaves no digits and gives 0, "09" fails as
      // syntax, and "0b" (only two characters) is octal with the digit 'b', which also fails.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Once n reaches cutoff, n * base no longer fits in 64 bits. In base 10 the cutoff is
  // 1844674407370955162.
  uint64_t cutoff = kMaxU64 / base + 1;
  uint64_t max_val = bits == 64 ? kMaxU64 : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      // Any letter yields a digit value from 10 up; the base check below rejects values not under
      // the base, so "0xg" is a syntax error.
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    if (d >= base) return NumError::kSyntax;
    if (n >= cutoff) return NumError::kRange;
    n *= base;
    uint64_t n1 = n + d;
    // n1 < n catches wrap-around, and max_val caps the result at bits bits, for example 4294967295
    // for 32.
    if (n1 < n || n1 > max_val) return NumError::kRange;
    n = n1;
  }
  // Underscore placement is checked only after the digits parse, and on the full text with its
  // prefix.
  if (underscores && !UnderscoreOK(s0)) return NumError::kSyntax;
  out = n;
  return NumError::kNone;
}

// A signed integer of at most bits bits: an optional sign, then the digits
// as for ParseUintBase0.
NumError ParseIntBase0(std::string_view s, int bits, int64_t& out) {
  if (s.empty()) return NumError::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  if (auto err = ParseUintBase0(s, bits, un); err != NumError::kNone) return err;
  // With cutoff = 2^(bits-1), a positive value must stay below it but a negative one may equal it.
  // For 32 bits "-2147483648" parses and "2147483648" is out of range.
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && un >= cutoff) return NumError::kRange;
  if (neg && un > cutoff) return NumError::kRange;
  // Unsigned negation then conversion gives the two's-complement value, including the int64
  // minimum for un = 2^63.
  out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return NumError::kNone;
}

Status NumStatus(NumError err) {
  if (err == NumError::kSyntax) return Fail("parse error", ErrorKind::kInvalid);
  if (err == NumError::kRange) return Fail("value out of range", ErrorKind::kInvalid);
  return {};
}

// The quoting of duration error messages: ASCII from the space up as is,
// with '"' and '\' escaped; control bytes and every byte of a non-ASCII
// character as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Control bytes and bytes from 0x80 up are written as \xNN: a valid UTF-8 sequence byte by
    // byte, an invalid byte on its own. "µ" becomes "\xc2\xb5".
    if (c >= 0x80 || c < ' ') {
      auto rune = DecodeRune(s, i);
      size_t width = rune ? static_cast<size_t>(rune->size) : 1;
      for (size_t j = 0; j < width; ++j) {
        unsigned char b = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
  return out;
}

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  // Besides "us", both the micro sign U+00B5 and the Greek mu U+03BC spell microseconds.
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

// Writes v/10^prec's fraction (".25", trailing zeros and a bare point left
// out) in front of out; returns v/10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Digits are taken from the right, and printing begins at the first nonzero one. For v = 1500000
  // and prec = 6 this yields ".5" and returns 1, so the caller forms "1.5ms".
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

// The built-in value kinds.
class StringValue : public FlagValue {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Status Set(const std::string& text) override {
    *p_ = text;
    return {};
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* p_;
};

class BoolValue : public FlagValue {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Status Set(const std::string& t) override {
    // Only these twelve spellings are accepted; "yes" or "" fails as a parse error.
    if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") {
      *p_ = true;
    } else if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
      *p_ = false;
    } else {
      return Fail("parse error", ErrorKind::kInvalid);
    }
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string ZeroString() const override { return "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

template <class T>
class IntValue : public FlagValue {
 public:
  explicit IntValue(T* p) : p_(p) {}
  Status Set(const std::string& text) override {
    int64_t v = 0;
    // The range comes from the target's width. For int the limit is 32 bits, so "2147483648" fails
    // as out of range before the cast.
    auto err = ParseIntBase0(text, sizeof(T) * 8, v);
    if (err != NumError::kNone) return NumStatus(err);
    *p_ = static_cast<T>(v);
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string ZeroString() const override { return "0"; }
  std::string TypeName() const override { return "int"; }

 private:
  T* p_;
};

class DurationValue : public FlagValue {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Status Set(const std::string& text) override {
    auto d = ParseDuration(text);
    if (!d) return Fail("parse error", ErrorKind::kInvalid);
    *p_ = *d;
    return {};
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string ZeroString() const override { return "0s"; }
  std::string TypeName() const override { return "duration"; }

 private:
  Duration* p_;
};

struct Flag {
  std::string name;
  std::string help;
  FlagValue* value = nullptr;
  std::string def_value;
  // Only FlagSet::String sets this.
  bool quote_default = false;  // string options show %q defaults
};

// The value kind shown in the usage text and the help without its quotes: a
// `quoted` word in the help names the kind; otherwise the option's own kind,
// none for booleans.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& usage = f.help;
  // Example: help "load `file` first" gives kind "file" and usage "load file first". With an
  // unclosed backtick the help is used as it is.
  auto open = usage.find('`');
  if (open != std::string::npos) {
    auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      std::string name = usage.substr(open + 1, close - open - 1);
      return {name, usage.substr(0, open) + name + usage.substr(close + 1)};
    }
  }
  return {f.value->IsBool() ? "" : f.value->TypeName(), usage};
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating in unsigned arithmetic gives even the most negative count its magnitude of 2^63.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000) {
    // Below one second: the largest fitting unit with a fraction (1.2ms).
    int prec = 0;
    // Zero returns before any sign is added, so it never prints as "-0s".
    if (u == 0) return "0s";
    if (u < 1000) {
      out = "ns";
    } else if (u < 1000000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    // The fraction comes off first, then seconds mod 60, minutes mod 60 and whole hours. 90s gives
    // "30s", then "1m30s". 3600s gives "0s", "0m0s", then "1h0m0s".
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] {
    return Fail("time: invalid duration " + TimeQuote(text), ErrorKind::kInvalid);
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0", "+0" and "-0" need no unit. Any other number without one fails below.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The whole part; overflow is an error.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The check comes before the multiply so v * 10 cannot wrap. v may reach exactly 2^63, which
      // only a negative total can use.
      if (v > k1e63 / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > k1e63) return invalid();
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    // The fraction; digits past uint64 precision are skipped.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once f is full, the remaining fraction digits are consumed but ignored. scale grows only
        // with kept digits, so f / scale stays the value of those digits.
        if (overflow) continue;
        if (f > (k1e63 - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > k1e63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) {
      return Fail("time: missing unit in duration " + TimeQuote(text), ErrorKind::kInvalid);
    }
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    auto unit = UnitNanos(u);
    if (!unit) {
      return Fail("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(text),
                  ErrorKind::kInvalid);
    }
    // v times the unit must stay within 2^63 nanoseconds.
    if (v > k1e63 / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // A double keeps fractions of hours nanosecond-exact.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(*unit) / scale));
      if (v > k1e63) return invalid();
    }
    d += v;
    if (d > k1e63) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  // A positive total must fit in int64; a negative one may reach 2^63, the int64 minimum.
  if (d > k1e63 - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

struct FlagSet::Impl {
  std::string name;
  std::ostream* out;
  std::map<std::string, Flag> flags;  // name order, as the usage text wants
  std::vector<std::unique_ptr<FlagValue>> owned;
  std::vector<std::string> args;

  void Add(FlagValue* value, const std::string& flag_name, const std::string& help,
           bool quote_default) {
    // Names are checked at registration; these cases could never be matched by Parse, which splits
    // at '=' and rejects a second leading dash.
    if (flag_name.empty() || flag_name[0] == '-' || flag_name.find('=') != std::string::npos) {
      std::fprintf(stderr, "flag %s: bad flag name\n", flag_name.c_str());
      std::abort();
    }
    if (flags.count(flag_name)) {
      std::fprintf(stderr, "%s flag redefined: %s\n", name.c_str(), flag_name.c_str());
      std::abort();
    }
    // The default is recorded as String() at this moment, after the caller stored it in the
    // target. PrintUsage compares it with ZeroString.
    flags[flag_name] = Flag{flag_name, help, value, value->String(), quote_default};
  }

  template <class V, class T>
  void AddOwned(T* target, const std::string& flag_name, const std::string& help,
                bool quote_default = false) {
    // Values built here live as long as the set; a value passed to Var stays the caller's.
    owned.push_back(std::make_unique<V>(target));
    Add(owned.back().get(), flag_name, help, quote_default);
  }

  // Writes the problem line and the usage; returns the line as the error.
  std::unexpected<Error> Failf(const std::string& line, const FlagSet& set) {
    *out << line << '\n';
    set.PrintUsage();
    return Fail(line, ErrorKind::kInvalid);
  }
};

FlagSet::FlagSet(std::string name, std::ostream* err) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  // A null err sends problems and usage to std::cerr.
  impl_->out = err ? err : &std::cerr;
}

FlagSet::~FlagSet() = default;

void FlagSet::String(std::string* target, const std::string& name, std::string def,
                     const std::string& help) {
  *target = std::move(def);
  impl_->AddOwned<StringValue>(target, name, help, true);
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& help) {
  *target = def;
  impl_->AddOwned<BoolValue>(target, name, help);
}

void FlagSet::Int(int64_t* target, const std::string& name, int64_t def,
                  const std::string& help) {
  *target = def;
  impl_->AddOwned<IntValue<int64_t>>(target, name, help);
}

void FlagSet::Int(int* target, const std::string& name, int def, const std::string& help) {
  *target = def;
  impl_->AddOwned<IntValue<int>>(target, name, help);
}

void FlagSet::DurationFlag(Duration* target, const std::string& name, Duration def,
                           const std::string& help) {
  *target = def;
  impl_->AddOwned<DurationValue>(target, name, help);
}

void FlagSet::Var(FlagValue* value, const std::string& name, const std::string& help) {
  impl_->Add(value, name, help, false);
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  auto& im = *impl_;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // Parsing stops at the first argument that does not start with '-' or is a lone "-". That
    // argument and all after it become Args().
    if (s.size() < 2 || s[0] != '-') break;  // a plain word or a lone "-"
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // "---x", "--=x" and "-=x" are rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return im.Failf("bad flag syntax: " + s, *this);
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = im.flags.find(name);
    if (it == im.flags.end()) {
      // -h and -help print the usage only when no option has that name.
      if (name == "help" || name == "h") {
        PrintUsage();
        return Fail("flag: help requested", ErrorKind::kInvalid);
      }
      return im.Failf("flag provided but not defined: -" + name, *this);
    }
    FlagValue* fv = it->second.value;
    // A boolean never takes the next argument. In "-v false", v becomes true and parsing stops at
    // the word "false".
    if (fv->IsBool()) {
      if (has_value) {
        if (auto st = fv->Set(value); !st) {
          return im.Failf("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                              st.error().message(),
                          *this);
        }
      } else if (auto st = fv->Set("true"); !st) {
        return im.Failf("invalid boolean flag " + name + ": " + st.error().message(), *this);
      }
      continue;
    }
    // The next argument is taken even if it starts with '-', so "-name -x" sets name to "-x".
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return im.Failf("flag needs an argument: -" + name, *this);
    if (auto st = fv->Set(value); !st) {
      return im.Failf("invalid value " + Quote(value) + " for flag -" + name + ": " +
                          st.error().message(),
                      *this);
    }
  }
  // Everything from the stopping point on is kept, without the "--" that was skipped.
  im.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

const std::vector<std::string>& FlagSet::Args() const { return impl_->args; }

void FlagSet::PrintUsage() const {
  std::string text = impl_->name.empty() ? "Usage:\n" : "Usage of " + impl_->name + ":\n";
  for (const auto& [name, flag] : impl_->flags) {
    std::string line = "  -" + name;
    auto [kind, usage] = UnquoteUsage(flag);
    if (!kind.empty()) line += " " + kind;
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line.push_back(c);
      }
    }
    // A default equal to the kind's zero value is left out. An empty string default uses the base
    // ZeroString "", so it is never shown.
    if (flag.def_value != flag.value->ZeroString()) {
      line += " (default " + (flag.quote_default ? Quote(flag.def_value) : flag.def_value) + ")";
    }
    text += line + "\n";
  }
  *impl_->out << text;
  impl_->out->flush();
}

}  // namespace platform::flags

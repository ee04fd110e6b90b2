// Command-line options: one or two dashes, "=value" or the next argument,
// booleans that take no separate argument, integers with base prefixes,
// durations such as 1m30s; parsing stops at the first non-option or "--";
// -h or -help, unless defined, prints the "Usage of" text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::flags {

using Duration = std::chrono::nanoseconds;

// The canonical duration text: "0s" for zero; below one second the largest
// unit among ns, µs and ms that fits, with a fraction ("1.5ms"); from one
// second on hours, minutes and seconds with a fractional second, larger
// units left out while zero ("300ms", "1.5s", "1m30s", "1h0m0s"); trailing
// zeros of a fraction dropped; a leading "-" when negative.
std::string FormatDuration(Duration d);
// Reads a duration: an optional sign, then one or more decimal numbers, each
// with an optional fraction and a unit among ns, us (µs), ms, s, m, h
// ("1h30m", "-1.5s"); a bare "0" needs no unit. Values beyond the int64
// nanosecond range, a missing or unknown unit fail as "time: invalid
// duration", "time: missing unit in duration" or "time: unknown unit", with
// the text quoted.
Result<Duration> ParseDuration(std::string_view s);

// A value kind the parser does not know by itself (for example a repeatable
// option).
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual Status Set(const std::string& text) = 0;
  virtual std::string String() const = 0;  // printed default
  // String() of this kind's zero value; the usage text omits a default that
  // equals it.
  virtual std::string ZeroString() const { return ""; }
  // A boolean option takes no separate value argument.
  virtual bool IsBool() const { return false; }
  // The value kind shown in the usage text unless the help names one.
  virtual std::string TypeName() const { return "value"; }
};

class FlagSet {
 public:
  // name is the option set's name in the usage text ("agent roots add");
  // problems and usage go to err.
  explicit FlagSet(std::string name, std::ostream* err = nullptr);

  // Each registers an option; target gets the default now and the parsed
  // value later. Pointers must outlive Parse. Registering a name twice, or a
  // name that starts with '-' or holds '=', aborts the program.
  void String(std::string* target, const std::string& name, std::string def,
              const std::string& help);
  void Bool(bool* target, const std::string& name, bool def, const std::string& help);
  void Int(int64_t* target, const std::string& name, int64_t def, const std::string& help);
  // As above; values outside int's range fail as "value out of range".
  void Int(int* target, const std::string& name, int def, const std::string& help);
  void DurationFlag(Duration* target, const std::string& name, Duration def,
                    const std::string& help);
  void Var(FlagValue* value, const std::string& name, const std::string& help);

  // Parses args (without the command words). On -h/-help returns the error
  // "flag: help requested" after printing the usage; on a bad option prints
  // one line and the usage, and returns that line's error (kind kInvalid).
  Status Parse(const std::vector<std::string>& args);
  // The arguments after the options.
  const std::vector<std::string>& Args() const;
  // Writes the "Usage of <name>:" text.
  void PrintUsage() const;

  ~FlagSet();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::flags

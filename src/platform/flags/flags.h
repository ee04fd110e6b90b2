// Command-line options with Go's flag rules: one or two dashes, "=value" or
// the next argument, boolean forms, integer base prefixes, durations such as
// 1m30s, stop at the first non-option or "--", and the "Usage of" text.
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

// Go's time.Duration text: "0s", "300ms", "1.5s", "1m30s", "1h0m0s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: a signed sequence of decimal numbers, each with an
// optional fraction and a unit among ns, us (µs), ms, s, m, h.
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

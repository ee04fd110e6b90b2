// The option parser with a fixed set of options of every kind. The input,
// split at NUL bytes, is the argument list; each argument is also tried as
// a duration, whose written form must read back as the same duration.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/conventions.h"
#include "fuzz/fuzz_input.h"
#include "platform/flags/flags.h"

namespace {

std::vector<std::string> splitArgs(std::string_view input) {
  std::vector<std::string> args;
  for (;;) {
    const size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    input.remove_prefix(nul + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = splitArgs(fuzz::AsText(data, size));
  for (const std::string& arg : args) {
    auto d = platform::flags::ParseDuration(arg);
    if (!d) continue;
    auto back = platform::flags::ParseDuration(platform::flags::FormatDuration(*d));
    fuzz::Require(back.has_value() && *back == *d, "a written duration reads back");
  }

  std::ostringstream err;
  platform::flags::FlagSet set("fuzz", &err);
  std::string url;
  bool verbose = false;
  int64_t count = 0;
  int port = 0;
  platform::flags::Duration timeout{};
  cli::stringsFlag roots;
  set.String(&url, "url", "https://example.invalid", "service origin");
  set.Bool(&verbose, "verbose", false, "say more");
  set.Int(&count, "count", 1, "how many");
  set.Int(&port, "port", 8080, "the `port` to use");
  set.DurationFlag(&timeout, "timeout", std::chrono::seconds(30), "give up after");
  set.Var(&roots, "root", "a root grant id=/path (repeatable)");
  if (set.Parse(args)) fuzz::Require(set.Args().size() <= args.size(), "rest is within the input");
  return 0;
}

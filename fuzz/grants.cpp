// Root grants: the store roots.json and the two environment variables. The
// whole input is the store and TARNOVAL_AGENT_ROOTS_JSON; split at its first
// line end it is TARNOVAL_AGENT_ROOT and TARNOVAL_AGENT_ROOTS_JSON.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "roots/grants.h"
#include "platform/os/path.h"

namespace {

// Every grant that is let through names a valid ID and an absolute path.
void checkGrants(const platform::Result<roots::Grants>& grants) {
  if (!grants) return;
  for (const auto& [id, path] : *grants) {
    fuzz::Require(roots::ValidRootID(id), "granted IDs are valid");
    fuzz::Require(platform::os::IsAbsPath(path), "granted paths are absolute");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz::ScratchDir dir;
  const std::string_view text = fuzz::AsText(data, size);
  dir.Write("roots.json", text);
  checkGrants(roots::LoadGrants(dir.path()));
  checkGrants(roots::ParseEnvironmentGrants("", text));
  if (const size_t eol = text.find('\n'); eol != std::string_view::npos) {
    checkGrants(roots::ParseEnvironmentGrants(text.substr(0, eol), text.substr(eol + 1)));
  }
  return 0;
}

// Commands whose roles are not built yet answer with a clear error.
#include "cli/commands.h"

namespace cli {
namespace {
platform::Status NotBuilt(const char* name) {
  return platform::Fail(std::string(name) + " is not available in this build");
}
}  // namespace

platform::Status SaasVerify(const Args&) { return NotBuilt("saas verify"); }

}  // namespace cli

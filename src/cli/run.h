#pragma once

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace cli {

// Dispatches the command words of args (program path excluded) to one
// command and returns its result; unknown words give the usage error.
platform::Status Run(const std::vector<std::string>& args);

}  // namespace cli

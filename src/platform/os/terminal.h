// Whether a standard stream is an interactive terminal, so that commands can
// add progress lines for people without changing what scripts read.
#pragma once

namespace platform::os {

enum class StandardStream { kInput, kOutput, kError };

// True when the stream is attached to a terminal (a console on Windows).
bool IsTerminal(StandardStream stream);

}  // namespace platform::os

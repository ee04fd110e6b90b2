// What the program takes from its system as it starts: the arguments and
// the standard streams, in the same form on every system.
#pragma once

#include <string>
#include <vector>

namespace platform::os {

// The command-line arguments after the program's name, in UTF-8. Windows
// hands main() its arguments in the ANSI code page, which cannot hold every
// folder name, so there they are read again from the wide command line.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Standard input, output and error pass bytes as they are: no line-end
// translation, and no byte read as the end of input, so what scripts write
// and read is the same on every system.
void UseBinaryStandardStreams();

}  // namespace platform::os

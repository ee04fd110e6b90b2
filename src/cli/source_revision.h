#pragma once

namespace cli {

// The git revision of the tree this program was built from: 40 lower-case
// hexadecimal digits (zeros when built outside a git checkout).
const char* SourceRevision();

}  // namespace cli

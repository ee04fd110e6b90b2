// Not part of any program: the build's tests compile this file to see the
// compiler report each discarded Result and Status.
#include "platform/base/error.h"

platform::Result<int> Value();
platform::Status Step();

void Discards() {
  Value();
  Step();
}

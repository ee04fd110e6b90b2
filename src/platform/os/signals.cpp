// The parts of signals.h that are the same on every system.
#include <utility>

#include "platform/os/signals.h"

namespace platform::os {

SignalContext::SignalContext(SignalContext&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

SignalContext& SignalContext::operator=(SignalContext&& other) noexcept {
  if (this != &other) {
    Stop();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SignalContext::~SignalContext() { Stop(); }

}  // namespace platform::os

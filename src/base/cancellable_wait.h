// WaitUnlessCancelled: a pause that a cancellation ends at once, for the
// waits between the tries of a transfer.
// Thread-safety: any thread; the context may be cancelled from any other.
#pragma once

#include <chrono>

#include "base/cancel_context.h"

namespace velmorin {

// Waits `duration`, or less when `ctx` (may be null) is cancelled meanwhile.
// Answers false when the context is cancelled (before or during the wait).
bool WaitUnlessCancelled(const CancelContextPtr& ctx, std::chrono::milliseconds duration);

}  // namespace velmorin

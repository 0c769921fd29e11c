/*
 * Blocks on a condition variable that an OnCancel callback signals, so the wait ends after the
 * duration or at cancellation, whichever comes first.
 */
#include "base/cancellable_wait.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace velmorin {

bool WaitUnlessCancelled(const CancelContextPtr& ctx, std::chrono::milliseconds duration) {
  struct Signal {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
  };
  // Held by a shared pointer because the callback keeps its own copy of it.
  auto signal = std::make_shared<Signal>();
  std::unique_ptr<CancelContext::Callback> on_cancel;
  if (ctx) {
    on_cancel = ctx->OnCancel([signal] {
      std::lock_guard lock(signal->mutex);
      signal->cancelled = true;
      signal->cv.notify_all();
    });
  }
  std::unique_lock lock(signal->mutex);
  signal->cv.wait_for(lock, duration, [&] { return signal->cancelled; });
  return !signal->cancelled;
}

}  // namespace velmorin

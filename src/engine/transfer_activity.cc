/*
 * Counts running transfers under one mutex: each Scope adds one while it lives, and the last one
 * to end wakes every thread in WaitUntilIdle.
 */
#include "engine/transfer_activity.h"

namespace velmorin {

TransferActivity::Scope::Scope(TransferActivity& activity) : activity_(activity) {
  std::lock_guard<std::mutex> lock(activity_.mutex_);
  ++activity_.running_;
}

TransferActivity::Scope::~Scope() {
  std::lock_guard<std::mutex> lock(activity_.mutex_);
  if (--activity_.running_ == 0) activity_.idle_.notify_all();
}

bool TransferActivity::WaitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate rechecks the count, so a spurious wakeup cannot end the wait early.
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

int TransferActivity::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace velmorin

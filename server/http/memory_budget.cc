/*
 * Counts bytes held against a limit under one mutex; Take waits on a condition variable that Give
 * signals after lowering the count.
 */
#include "server/http/memory_budget.h"

namespace velmorin::server {

bool MemoryBudget::Take(int64_t bytes, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // A limit of 0 takes at once, without waiting.
  if (limit_ > 0 && !freed_.wait_for(lock, wait, [&] { return used_ + bytes <= limit_; })) {
    return false;
  }
  used_ += bytes;
  return true;
}

void MemoryBudget::Give(int64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  freed_.notify_all();
}

int64_t MemoryBudget::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

}  // namespace velmorin::server

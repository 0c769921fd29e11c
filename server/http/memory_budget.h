// MemoryBudget: the bytes that upload buffers of one server instance may
// hold at once. An upload takes its share as its buffers fill and gives it
// back when it ends; one that finds the budget spent waits a little for
// another upload to give some back, then gives up.
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmorin::server {

class MemoryBudget {
 public:
  // `limit` 0: no limit.
  explicit MemoryBudget(int64_t limit) : limit_(limit) {}

  // Takes `bytes`, waiting at most `wait` for them; false when they could
  // not be had.
  bool Take(int64_t bytes, std::chrono::milliseconds wait);
  void Give(int64_t bytes);
  int64_t used() const;

 private:
  const int64_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int64_t used_ = 0;  // guarded by mutex_
};

}  // namespace velmorin::server

// The signal numbers an interrupt watcher's callback received, in order,
// for tests; a test waits for a count of them.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace velmorin::cli {

class ReceivedSignals {
 public:
  void Add(int signal_number) {
    std::lock_guard<std::mutex> lock(mu_);
    signals_.push_back(signal_number);
    cv_.notify_all();
  }
  // True once `count` signals have arrived, false after 2 s without.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(2000),
                        [&] { return signals_.size() >= count; });
  }
  std::vector<int> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return signals_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> signals_;
};

}  // namespace velmorin::cli

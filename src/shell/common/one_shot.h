// OneShot: a value that one thread waits for and another sets once.
// Thread-safety: every member from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace velmorin {

template <typename T>
class OneShot {
 public:
  // Sets the value unless it was set before; answers whether it did.
  bool Set(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    cv_.notify_all();
    return true;
  }
  // The value if it is set.
  std::optional<T> TryGet() {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  // Blocks until the value is set.
  T Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace velmorin

// Runs work on the GLib main loop (the window's thread) from any thread.
//
// Every GTK and WebKit call of the shell goes through Post: the function is
// moved to the heap and handed to g_idle_add_full with a destroy notify, so
// it runs once on the main loop, in posting order. After Stop() (called on
// the main thread when the window's loop has ended) Post refuses new work,
// and Stop() itself runs what was posted before, so that nothing posted is
// left waiting for a loop that no longer runs.
// Thread-safety: Post from any thread; Stop from the main thread only.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace velmorin {

class MainThread {
 public:
  MainThread() = default;
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // Queues `fn` for the main loop. Answers false (and drops `fn`) after
  // Stop().
  bool Post(std::function<void()> fn);

  // Refuses further work and runs all work posted before.
  void Stop();

  // Whether Stop() has been called.
  bool stopped() const;

 private:
  struct Task;
  static int Run(void* data);
  static void Destroy(void* data);

  mutable std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  int queued_ = 0;        // guarded by mu_: posted and not yet destroyed
};

// A value that one thread waits for and another sets once.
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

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

#include <functional>
#include <mutex>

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

}  // namespace velmorin

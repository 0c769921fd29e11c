// InterruptWatcher: turns SIGINT, SIGTERM and SIGHUP into a call of an
// ordinary function on a thread of its own, so that Ctrl-C can cancel a
// transfer without doing any work inside a signal handler.
//
// The signals are blocked in the thread that starts the watcher; threads
// created afterwards inherit the mask, and the watcher takes the signals
// with sigwait(). Start it before any other thread exists, or a signal may
// be delivered to a thread that has it unblocked and end the process.
// Thread-safety: Start and the destructor belong to one thread; the callback
// runs on the watcher's thread, once per signal received.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "base/status.h"

namespace velmorin::cli {

class InterruptWatcher {
 public:
  using Callback = std::function<void(int signal_number)>;

  // Blocks the signals in the calling thread and starts the watcher.
  static Result<std::unique_ptr<InterruptWatcher>> Start(Callback on_signal);

  // Stops and joins the watcher thread. The signals stay blocked; one that
  // arrives later stays pending and has no effect.
  ~InterruptWatcher();

  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The first signal received, 0 while none has been.
  int first_signal() const { return first_signal_.load(); }

 private:
  explicit InterruptWatcher(Callback on_signal) : on_signal_(std::move(on_signal)) {}
  void Run();

  const Callback on_signal_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> first_signal_{0};
  std::thread thread_;
};

}  // namespace velmorin::cli

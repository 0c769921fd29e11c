// InterruptWatcher: turns Ctrl-C and its kin into a call of an ordinary
// function on a thread of its own, so that they can cancel a transfer
// without doing any work inside a signal handler.
//
// POSIX (interrupt_watcher_posix.cc): SIGINT, SIGTERM and SIGHUP are blocked
// in the thread that starts the watcher; threads created afterwards inherit
// the mask, and the watcher takes the signals with sigwait(). Start it
// before any other thread exists, or a signal may be delivered to a thread
// that has it unblocked and end the process.
//
// Windows (interrupt_watcher_win.cc): a console control handler, which the
// system calls on a thread of its own. Ctrl-C and Ctrl-Break count as
// SIGINT (2), closing the console, logging off and shutting down as SIGHUP
// (1). After the last three Windows ends the process as soon as the handler
// returns, so the handler returns only once the watcher is destroyed (the
// program has cleaned up) or after kCloseGrace.
// Thread-safety: Start and the destructor belong to one thread; the callback
// runs on the watcher's thread, once per signal received.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/status.h"

namespace velmorin::cli {

struct InterruptWatcherAccess;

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

  // How long a console that is being closed waits for the program to clean
  // up (Windows allows about 5 s).
  static constexpr std::chrono::milliseconds kCloseGrace{4500};

  // The first signal received, 0 while none has been.
  int first_signal() const { return first_signal_.load(); }

 private:
  friend struct InterruptWatcherAccess;  // the Windows console control handler
  explicit InterruptWatcher(Callback on_signal) : on_signal_(std::move(on_signal)) {}
  void Run();
  // Records `signal_number` and calls the callback.
  void Deliver(int signal_number);

  const Callback on_signal_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> first_signal_{0};
  std::thread thread_;
};

}  // namespace velmorin::cli

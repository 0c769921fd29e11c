/*
 * Blocks SIGINT, SIGTERM and SIGHUP and collects them with sigwait on a thread of its own, passing
 * each to Deliver. The destructor sets stopping_ and sends SIGINT to that thread to wake it for
 * exit.
 */
#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "cli/interrupt_watcher.h"

namespace velmorin::cli {

namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::Start(Callback on_signal) {
  sigset_t set = WatchedSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return InternalError(std::string("cannot block signals: ") + std::strerror(err));
  }
  std::unique_ptr<InterruptWatcher> watcher(new InterruptWatcher(std::move(on_signal)));
  // The signals are already blocked here, so the new thread inherits the mask; the raw pointer
  // stays valid because the destructor joins the thread.
  watcher->thread_ = std::thread([w = watcher.get()] { w->Run(); });
  return watcher;
}

InterruptWatcher::~InterruptWatcher() {
  stopping_.store(true);
  // Wakes the sigwait() below; the watcher sees stopping_ and ends.
  pthread_kill(thread_.native_handle(), SIGINT);
  thread_.join();
}

void InterruptWatcher::Run() {
  const sigset_t set = WatchedSignals();
  for (;;) {
    int signal_number = 0;
    if (sigwait(&set, &signal_number) != 0) continue;
    if (stopping_.load()) return;
    Deliver(signal_number);
  }
}

void InterruptWatcher::Deliver(int signal_number) {
  int none = 0;
  // Only the first signal is kept: SIGINT (2) and then SIGTERM leave first_signal() at 2.
  first_signal_.compare_exchange_strong(none, signal_number);
  if (on_signal_) on_signal_(signal_number);
}

}  // namespace velmorin::cli

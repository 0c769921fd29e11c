#include "cli/interrupt_watcher_win.h"

#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "cli/interrupt_watcher.h"

namespace velmorin::cli {

struct InterruptWatcherAccess {
  static void Deliver(InterruptWatcher& watcher, int signal_number);
};

namespace {

constexpr int kInterrupt = 2;  // SIGINT
constexpr int kHangUp = 1;     // SIGHUP

// The one watcher the console control handler reports to. The handler runs
// on threads the system starts, so it finds the watcher here, under the
// lock.
std::mutex g_mutex;
std::condition_variable g_released;
InterruptWatcher* g_watcher = nullptr;  // guarded by g_mutex

BOOL WINAPI OnConsoleControl(DWORD event) {
  const bool closing =
      event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  std::unique_lock<std::mutex> lock(g_mutex);
  if (g_watcher == nullptr) return FALSE;  // the system's default: end the process
  InterruptWatcherAccess::Deliver(*g_watcher, closing ? kHangUp : kInterrupt);
  if (closing) {
    // The process ends when this returns: give the program the time to
    // remove what it made, until the watcher goes.
    g_released.wait_for(lock, InterruptWatcher::kCloseGrace, [] { return g_watcher == nullptr; });
  }
  return TRUE;
}

}  // namespace

int HandleConsoleControl(unsigned long event) { return OnConsoleControl(event); }

void InterruptWatcherAccess::Deliver(InterruptWatcher& watcher, int signal_number) {
  watcher.Deliver(signal_number);
}

Result<std::unique_ptr<InterruptWatcher>> InterruptWatcher::Start(Callback on_signal) {
  std::unique_ptr<InterruptWatcher> watcher(new InterruptWatcher(std::move(on_signal)));
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_watcher != nullptr) return InternalError("an interrupt watcher is running already");
    g_watcher = watcher.get();
  }
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_watcher = nullptr;
    return InternalError("cannot install the console control handler");
  }
  return watcher;
}

InterruptWatcher::~InterruptWatcher() {
  stopping_.store(true);
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_watcher = nullptr;
  g_released.notify_all();
}

void InterruptWatcher::Run() {}

void InterruptWatcher::Deliver(int signal_number) {
  int none = 0;
  first_signal_.compare_exchange_strong(none, signal_number);
  if (on_signal_) on_signal_(signal_number);
}

}  // namespace velmorin::cli

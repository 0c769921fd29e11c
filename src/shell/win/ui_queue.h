// UiQueue: runs functions on the window's thread, from any thread.
//
// Post() queues a function and wakes the window with a private message; the
// window procedure calls RunPending() for it. After Stop() nothing more is
// queued, and what was still waiting is dropped unrun (destroyed, which lets
// a caller waiting for its answer go on). A function that throws is reported
// on stderr and the queue goes on.
// Thread-safety: Post and Stop from any thread; Attach and RunPending on the
// window's thread.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

namespace velmorin {

class UiQueue {
 public:
  // The message that asks the window to call RunPending().
  static constexpr UINT kMessage = WM_APP + 1;

  void Attach(HWND window);
  // False when the queue has been stopped or has no window yet.
  bool Post(std::function<void()> fn);
  void RunPending();
  void Stop();

 private:
  std::mutex mu_;
  HWND window_ = nullptr;                    // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
  std::deque<std::function<void()>> queue_;  // guarded by mu_
};

}  // namespace velmorin

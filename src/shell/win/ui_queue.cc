#include "shell/win/ui_queue.h"

#include <utility>

#include "shell/common/report_exception.h"

namespace velmorin {

void UiQueue::Attach(HWND window) {
  std::lock_guard<std::mutex> lock(mu_);
  window_ = window;
}

bool UiQueue::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || window_ == nullptr) return false;
  queue_.push_back(std::move(fn));
  // One wake-up per function; RunPending drains whatever is there.
  PostMessageW(window_, kMessage, 0, 0);
  return true;
}

void UiQueue::RunPending() {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_ || queue_.empty()) return;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    // A function that fails is reported; the rest still run, and nothing
    // unwinds into the window procedure.
    try {
      fn();
    } catch (...) {
      ReportException("work for the window");
    }
  }
}

void UiQueue::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    window_ = nullptr;
    dropped.swap(queue_);
  }
  // Destroyed outside the lock: a dropped function may hold the answer a
  // caller waits for, which it gives as it goes.
}

}  // namespace velmorin

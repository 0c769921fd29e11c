#include "base/cancel_context.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace velmorin {

struct CancelContext::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable callback_done;
  std::list<Callback*> callbacks;  // registered, not yet run
  Callback* running = nullptr;     // the callback being run, if any
  std::thread::id canceller;       // the thread running it

  // Marks the state cancelled and runs the registered callbacks one by one,
  // without the lock held while each runs.
  void Cancel() {
    std::unique_lock<std::mutex> lock(mutex);
    if (cancelled.load(std::memory_order_relaxed)) return;
    cancelled.store(true, std::memory_order_release);
    canceller = std::this_thread::get_id();
    while (!callbacks.empty()) {
      Callback* next = callbacks.front();
      callbacks.pop_front();
      next->registered_ = false;
      running = next;
      // The registration stays alive while it is `running`: its destructor
      // waits for that to end. Its function is not touched by anyone else.
      lock.unlock();
      next->fn_();
      lock.lock();
      running = nullptr;
      callback_done.notify_all();
    }
  }
};

CancelContext::Callback::Callback(std::shared_ptr<State> state, std::function<void()> fn)
    : state_(std::move(state)), fn_(std::move(fn)) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      state_->callbacks.push_back(this);
      registered_ = true;
      return;
    }
  }
  fn_();  // already cancelled: at once, on this thread
}

CancelContext::Callback::~Callback() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (registered_) {
    state_->callbacks.remove(this);
    return;
  }
  if (state_->running == this && state_->canceller != std::this_thread::get_id()) {
    state_->callback_done.wait(lock, [this] { return state_->running != this; });
  }
}

CancelContext::CancelContext() : state_(std::make_shared<State>()) {}

CancelContext::~CancelContext() = default;

std::shared_ptr<CancelContext> CancelContext::Root() {
  return std::shared_ptr<CancelContext>(new CancelContext());
}

std::shared_ptr<CancelContext> CancelContext::ChildOf(
    const std::shared_ptr<CancelContext>& parent) {
  std::shared_ptr<CancelContext> child = Root();
  if (parent) {
    child->parent_ = parent;
    std::shared_ptr<State> state = child->state_;
    child->parent_link_ = parent->OnCancel([state] { state->Cancel(); });
  }
  return child;
}

void CancelContext::Cancel() { state_->Cancel(); }

bool CancelContext::IsCancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

Status CancelContext::Err() const { return IsCancelled() ? ContextCancelled() : Status::Ok(); }

std::function<void()> CancelContext::CancelFunc() {
  std::shared_ptr<State> state = state_;
  return [state] { state->Cancel(); };
}

std::unique_ptr<CancelContext::Callback> CancelContext::OnCancel(std::function<void()> fn) const {
  return std::make_unique<Callback>(state_, std::move(fn));
}

const Status& CancelContext::ContextCancelled() {
  static const Status kCancelled(StatusCode::kCancelled, "context canceled");
  return kCancelled;
}

}  // namespace velmorin

// CancelContext: a cancellation signal shared by everything one operation
// does, with parent/child links.
//
// Cancelling a context cancels every context derived from it; cancelling a
// child leaves its parent alone. Work polls IsCancelled() at loop heads, and
// code that blocks (a socket wait, a pipe read) registers an OnCancel()
// callback that wakes it. Callbacks run exactly once, on the thread that
// cancels, in the order they were registered; a registration that is
// destroyed while its callback runs on another thread waits for it to end.
// The registry is a mutex and a condition variable of its own: the standard
// stop_callback's wait for a running callback, built on atomic waits, missed
// its wake-up with the MinGW-w64 runtime and hung the destroying thread.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include "base/status.h"

namespace velmorin {

class CancelContext {
 public:
  class Callback;

  // A root context that is cancelled only by its own Cancel().
  static std::shared_ptr<CancelContext> Root();

  // A new context that is cancelled when `parent` is, or by its own Cancel().
  // A null parent gives a root.
  static std::shared_ptr<CancelContext> ChildOf(const std::shared_ptr<CancelContext>& parent);

  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;
  ~CancelContext();

  // Cancels this context and its descendants. Later calls do nothing; a
  // call that finds another thread cancelling returns without waiting for
  // its callbacks.
  void Cancel();

  bool IsCancelled() const;

  // OK while not cancelled; afterwards the fixed ContextCancelled() error.
  Status Err() const;

  // A function that cancels this context; it keeps the context alive.
  std::function<void()> CancelFunc();

  // Runs `fn` once when the context is cancelled (at once, on this thread,
  // if it already is). The callback stays registered while the returned
  // object lives; destroy it before anything `fn` refers to. `fn` must not
  // throw.
  [[nodiscard]] std::unique_ptr<Callback> OnCancel(std::function<void()> fn) const;

  // The fixed error of a cancelled context, compared with Status::SameAs.
  static const Status& ContextCancelled();

  struct State;  // the signal and its registered callbacks

 private:
  CancelContext();

  std::shared_ptr<State> state_;
  std::shared_ptr<CancelContext> parent_;  // keeps the parent alive
  std::unique_ptr<Callback> parent_link_;  // cancels us when the parent is
};

// A registered OnCancel callback. Destroying it unregisters the callback; if
// the callback is running on another thread, the destructor waits until it
// has returned (from within the callback itself it does not wait).
class CancelContext::Callback {
 public:
  Callback(std::shared_ptr<State> state, std::function<void()> fn);
  ~Callback();
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

 private:
  friend struct State;
  std::shared_ptr<State> state_;
  std::function<void()> fn_;
  bool registered_ = false;  // guarded by the state's mutex
};

using CancelContextPtr = std::shared_ptr<CancelContext>;

}  // namespace velmorin

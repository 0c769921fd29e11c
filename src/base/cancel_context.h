// CancelContext: a cancellation signal shared by everything one operation
// does, with parent/child links.
//
// Cancelling a context cancels every context derived from it; cancelling a
// child leaves its parent alone. Work polls IsCancelled() at loop heads, and
// code that blocks (a socket wait, a pipe read) registers an OnCancel()
// callback that wakes it. Built on std::stop_source, so callbacks run exactly
// once, on the thread that cancels, and an OnCancel registration that is
// destroyed waits for a callback that is running on another thread.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/status.h"

namespace velmorin {

class CancelContext {
 public:
  using Callback = std::stop_callback<std::function<void()>>;

  // A root context that is cancelled only by its own Cancel().
  static std::shared_ptr<CancelContext> Root();

  // A new context that is cancelled when `parent` is, or by its own Cancel().
  // A null parent gives a root.
  static std::shared_ptr<CancelContext> ChildOf(const std::shared_ptr<CancelContext>& parent);

  CancelContext(const CancelContext&) = delete;
  CancelContext& operator=(const CancelContext&) = delete;

  // Cancels this context and its descendants. Later calls do nothing.
  void Cancel();

  bool IsCancelled() const { return source_.stop_requested(); }

  // OK while not cancelled; afterwards the fixed ContextCancelled() error.
  Status Err() const;

  // A function that cancels this context; it keeps the context alive.
  std::function<void()> CancelFunc();

  std::stop_token token() const { return source_.get_token(); }

  // Runs `fn` once when the context is cancelled (at once, on this thread,
  // if it already is). The callback stays registered while the returned
  // object lives; destroy it before anything `fn` refers to.
  [[nodiscard]] std::unique_ptr<Callback> OnCancel(std::function<void()> fn) const;

  // The fixed error of a cancelled context, compared with Status::SameAs.
  static const Status& ContextCancelled();

 private:
  CancelContext() = default;

  std::stop_source source_;
  std::shared_ptr<CancelContext> parent_;  // keeps the parent's source alive
  std::unique_ptr<Callback> parent_link_;  // cancels us when the parent is
};

using CancelContextPtr = std::shared_ptr<CancelContext>;

}  // namespace velmorin

// TransferScope: the set-up that the upload and the download share. It
// derives the transfer's cancellation context from the App's root context,
// puts its cancel function into the App's cancel registry for as long as the
// scope lives, and emits the transfer's progress events through the App.
//
// Declare it before anything the transfer must clean up (temporary files,
// the response): those are then gone before the registry is cleared and the
// App's activity count drops, so the transfer counts as active (and the
// program's exit waits for it) until nothing of it is left.
// Thread-safety: belongs to the operation's thread; context() and emitter()
// may be handed to other threads for the scope's lifetime.
#pragma once

#include "base/cancel_context.h"
#include "engine/transfer_activity.h"
#include "engine/transfer_outcome.h"
#include "progress/progress_tracker.h"

namespace velmorin {

class App;

class TransferScope {
 public:
  // Registers a new child of app.rootContext(). `app` must outlive the scope.
  TransferScope(App& app, TransferKind kind);
  // Unregisters, without cancelling.
  ~TransferScope();
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

  const CancelContextPtr& context() const { return ctx_; }
  const EventEmitter& emitter() const { return emitter_; }

  // An outcome of this transfer's kind.
  TransferOutcome Outcome(OutcomeCode code) const { return {.kind = kind_, .code = code}; }

  // The outcome of a phase that failed: kCancelled when the context has been
  // cancelled (the phase's own error is not examined), otherwise `failure`.
  TransferOutcome Failed(OutcomeCode failure) const;

 private:
  App& app_;
  TransferActivity::Scope running_;  // constructed first, ends last
  TransferKind kind_;
  CancelContextPtr ctx_;
  EventEmitter emitter_;
};

}  // namespace velmorin

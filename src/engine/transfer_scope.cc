#include "engine/transfer_scope.h"

#include "engine/app.h"

namespace velmorin {

TransferScope::TransferScope(App& app, TransferKind kind)
    : app_(app),
      running_(app.activity()),
      kind_(kind),
      ctx_(CancelContext::ChildOf(app.rootContext())) {
  app_.setCancelFunc(ctx_->CancelFunc());
  emitter_ = [&app](const std::string& name, const nlohmann::ordered_json& args) {
    app.emitEvent(name, args);
  };
}

TransferScope::~TransferScope() { app_.clearCancelFunc(); }

TransferOutcome TransferScope::Failed(OutcomeCode failure) const {
  return Outcome(ctx_->IsCancelled() ? OutcomeCode::kCancelled : failure);
}

}  // namespace velmorin

#include "base/cancel_context.h"

namespace velmorin {

std::shared_ptr<CancelContext> CancelContext::Root() {
  return std::shared_ptr<CancelContext>(new CancelContext());
}

std::shared_ptr<CancelContext> CancelContext::ChildOf(
    const std::shared_ptr<CancelContext>& parent) {
  std::shared_ptr<CancelContext> child = Root();
  if (parent) {
    child->parent_ = parent;
    std::stop_source source = child->source_;
    child->parent_link_ = std::make_unique<Callback>(
        parent->token(), std::function<void()>([source]() mutable { source.request_stop(); }));
  }
  return child;
}

void CancelContext::Cancel() { source_.request_stop(); }

Status CancelContext::Err() const { return IsCancelled() ? ContextCancelled() : Status::Ok(); }

std::function<void()> CancelContext::CancelFunc() {
  std::stop_source source = source_;
  return [source]() mutable { source.request_stop(); };
}

std::unique_ptr<CancelContext::Callback> CancelContext::OnCancel(std::function<void()> fn) const {
  return std::make_unique<Callback>(source_.get_token(), std::move(fn));
}

const Status& CancelContext::ContextCancelled() {
  static const Status kCancelled(StatusCode::kCancelled, "context canceled");
  return kCancelled;
}

}  // namespace velmorin

// The App's lifecycle hooks, its cancel registry and event emission.
#include "engine/app.h"

#include <utility>
#include <vector>

namespace velmorin {

void App::startup(Shell* shell) {
  if (shell == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(ctxMutex_);
    if (ctx_) return;
    ctx_ = ShellContext{shell, CancelContext::Root()};
    hasShellContext_ = true;
  }
  // The callback keeps the shell it was registered with. It runs inside the
  // shell's own callback, so nothing may escape it.
  shell->SetFileDropCallback([shell](int /*x*/, int /*y*/, std::vector<std::string> paths) {
    if (paths.empty()) return;
    try {
      nlohmann::ordered_json args = nlohmann::ordered_json::array();
      args.push_back(std::move(paths));
      shell->EmitEvent("file-dropped", args);
    } catch (...) {
      // A drop that cannot be forwarded is lost; the window stays usable.
    }
  });
}

bool App::beforeClose() {
  bool force;
  bool active;
  {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    force = forceClose_;
    active = static_cast<bool>(cancelFunc_);
  }
  if (force || !active) return false;
  emitEvent("confirm-close-transfer");
  return true;
}

void App::ConfirmQuit() {
  {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    forceClose_ = true;
  }
  // Both of these take cancelMutex_ again (the quit through beforeClose), so
  // the lock above must be released first.
  (void)CancelTransfer();
  if (std::optional<ShellContext> ctx = context()) ctx->shell->Quit();
}

bool App::shutdown(std::chrono::milliseconds limit) {
  (void)CancelTransfer();
  if (CancelContextPtr root = rootContext()) root->Cancel();
  return activity_.WaitUntilIdle(limit);
}

bool App::CancelTransfer() {
  std::function<void()> cancelled;  // destroyed after the unlock
  uint64_t change;
  {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    if (!cancelFunc_) return false;
    cancelFunc_();
    cancelled = std::move(cancelFunc_);
    cancelFunc_ = nullptr;
    change = ++slotChanges_;
  }
  updateKeepAwake(change, false);
  return true;
}

bool App::IsTransferActive() {
  std::lock_guard<std::mutex> lock(cancelMutex_);
  return static_cast<bool>(cancelFunc_);
}

void App::setCancelFunc(std::function<void()> cancel) {
  uint64_t change;
  bool active;
  {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cancelFunc_.swap(cancel);  // the replaced function is destroyed after the unlock
    active = static_cast<bool>(cancelFunc_);
    change = ++slotChanges_;
  }
  updateKeepAwake(change, active);
}

void App::clearCancelFunc() {
  std::function<void()> cleared;
  uint64_t change;
  {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cleared.swap(cancelFunc_);
    change = ++slotChanges_;
  }
  updateKeepAwake(change, false);
}

void App::updateKeepAwake(uint64_t change, bool active) {
  std::optional<ShellContext> ctx = context();
  if (!ctx) return;
  std::lock_guard<std::mutex> lock(keepAwakeMutex_);
  if (change <= keepAwakeChange_) return;  // a later change was applied already
  keepAwakeChange_ = change;
  if (active == keptAwake_) return;
  keptAwake_ = active;
  ctx->shell->KeepAwake(active);
}

void App::emitEvent(const std::string& name, const nlohmann::ordered_json& args) {
  std::optional<ShellContext> ctx = context();
  if (!ctx) return;
  ctx->shell->EmitEvent(name, args);
}

bool App::hasShellContext() const {
  std::lock_guard<std::mutex> lock(ctxMutex_);
  return hasShellContext_;
}

CancelContextPtr App::rootContext() const {
  std::optional<ShellContext> ctx = context();
  return ctx ? ctx->cancel : nullptr;
}

std::optional<ShellContext> App::context() const {
  std::lock_guard<std::mutex> lock(ctxMutex_);
  if (!hasShellContext_ || !ctx_) return std::nullopt;
  return ctx_;
}

}  // namespace velmorin

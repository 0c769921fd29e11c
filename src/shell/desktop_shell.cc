/*
 * Implements the program's window over a platform ShellEngine that the constructor makes with the
 * shell itself as host. Calls from any thread, such as events, bridge replies, keep-awake, quit
 * and dialogs, are formatted for the engine's channel where they are made and then posted to the
 * window's thread for delivery. The engine calls back through the ShellHost members to serve
 * embedded files, hand on page messages and drops, consult the before-close hook and report
 * readiness. User callbacks run on worker threads, which Run joins after the engine's loop ends
 * and before AfterRun.
 */
#include "shell/desktop_shell.h"

#include <optional>
#include <utility>

#include "shell/common/external_uri.h"
#include "shell/common/one_shot.h"
#include "shell/common/page_runtime.h"
#include "shell/common/report_exception.h"

namespace velmorin {
namespace {

// Wrapped in NoCacheMiddleware like the asset handler, so a 404 also carries no-cache headers.
AssetHandler NotFoundHandler() {
  return NoCacheMiddleware([](const std::string&) {
    AssetResponse r;
    r.status = 404;
    r.mime = "text/plain; charset=utf-8";
    return r;
  });
}

// A dialog's answer handed to the window's thread. When the last holder goes
// without having answered (the loop ended and dropped the request, or the
// dialog was never shown) the waiting caller gets "".
class PendingAnswer {
 public:
  explicit PendingAnswer(std::shared_ptr<OneShot<std::string>> slot) : slot_(std::move(slot)) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() { slot_->Set(std::string()); }

  void Set(std::string path) { slot_->Set(std::move(path)); }

 private:
  std::shared_ptr<OneShot<std::string>> slot_;
};

}  // namespace

DesktopShell::DesktopShell(DesktopShellConfig config, EngineFactory make_engine)
    : config_(std::move(config)),
      assets_(NoCacheMiddleware(FileHandler(config_.files))),
      not_found_(NotFoundHandler()) {
  // Made in the body, once config_, assets_ and not_found_ exist, because the factory receives
  // *this as its host and may use it.
  engine_ = make_engine(*this);
}

DesktopShell::~DesktopShell() = default;

void DesktopShell::SetMessageHandler(std::vector<std::string> methods, MessageHandler handler) {
  methods_ = std::move(methods);
  on_message_ = std::move(handler);
}

Status DesktopShell::Run() {
  // A second call returns an error, because the engine's Run may be called only once.
  if (started_) return InternalError("the shell can run only once");
  started_ = true;
  Status status = engine_->Run();
  // The loop has ended: what the workers still ask of the window is refused
  // or answered "", so they end.
  workers_.JoinAll();
  // Comes after JoinAll, so no worker can still be calling into the engine while it releases the
  // window.
  engine_->AfterRun();
  return status;
}

bool DesktopShell::Dispatch(std::function<void()> fn) { return engine_->Post(std::move(fn)); }

void* DesktopShell::NativeWindow() const { return engine_->NativeWindow(); }

void DesktopShell::EmitEvent(const std::string& name, const nlohmann::ordered_json& args) {
  ShellEngine* engine = engine_.get();
  // The text is formatted on the calling thread and only delivery is posted; once the loop has
  // ended Post answers false and the event is dropped.
  engine->Post([engine, text = EventText(name, args)] { engine->SendToPage(text); });
}

std::string DesktopShell::OpenFileDialog(const std::string& title) {
  return RunDialog({.kind = FileDialogKind::kOpenFile, .title = title});
}

std::string DesktopShell::OpenFolderDialog(const std::string& title) {
  return RunDialog({.kind = FileDialogKind::kSelectFolder, .title = title});
}

std::string DesktopShell::SaveFileDialog(const std::string& title,
                                         const std::string& suggested_name) {
  return RunDialog(
      {.kind = FileDialogKind::kSave, .title = title, .suggested_name = suggested_name});
}

void DesktopShell::OpenExternal(const std::string& uri) {
  // Addresses that fail the check are dropped without any report.
  if (!IsAllowedExternalUri(uri)) return;
  engine_->OpenExternal(uri);
}

void DesktopShell::SetFileDropCallback(FileDropCallback callback) {
  // Locked because the callback may be replaced from any thread while the window's thread copies
  // it in OnFilesDropped.
  std::lock_guard<std::mutex> lock(drop_mu_);
  drop_callback_ = std::move(callback);
}

void DesktopShell::KeepAwake(bool on) {
  ShellEngine* engine = engine_.get();
  engine->Post([engine, on] { engine->KeepAwake(on); });
}

void DesktopShell::Quit() {
  ShellEngine* engine = engine_.get();
  // Posted rather than called, so the close runs on the window's thread and passes through the
  // before-close hook there.
  engine->Post([engine] { engine->RequestClose(); });
}

std::string DesktopShell::RunDialog(FileDialogRequest request) {
  auto answer = std::make_shared<OneShot<std::string>>();
  ShellEngine* engine = engine_.get();
  // On the window's thread the dialog is shown directly; ShowFileDialog may answer before it
  // returns, and then the predicate is true at once.
  if (engine->OnWindowThread()) {
    // Waiting here would stop the loop the dialog needs: keep it turning.
    engine->ShowFileDialog(request, [answer](std::string path) { answer->Set(std::move(path)); });
    engine->TurnLoopUntil([&] { return answer->TryGet().has_value(); });
    // Gives "" if the loop stopped turning before any answer was set.
    return answer->TryGet().value_or(std::string());
  }
  // Off the window's thread, only the posted task and the dialog's callback should own the
  // PendingAnswer, so that dropping them answers "".
  auto pending = std::make_shared<PendingAnswer>(answer);
  const bool posted = engine->Post([engine, request, pending] {
    engine->ShowFileDialog(request, [pending](std::string path) { pending->Set(std::move(path)); });
  });
  // The task will never run, so there is nothing to wait for; pending is freed on return.
  if (!posted) return "";
  // Dropping the caller's reference is what lets a task the engine discards destroy the
  // PendingAnswer and wake Wait with ""; without it Wait would block forever.
  pending.reset();
  return answer->Wait();
}

std::string DesktopShell::ReplyText(int64_t id, bool ok, const std::string& json) const {
  return engine_->channel() == PageChannel::kScript ? ReplyScript(id, ok, json)
                                                    : ReplyMessage(id, ok, json);
}

std::string DesktopShell::EventText(const std::string& name,
                                    const nlohmann::ordered_json& args) const {
  return engine_->channel() == PageChannel::kScript ? EmitScript(name, args)
                                                    : EmitMessage(name, args);
}

std::string DesktopShell::DropText(int x, int y, const std::vector<std::string>& paths) const {
  return engine_->channel() == PageChannel::kScript ? DropScript(x, y, paths)
                                                    : DropMessage(x, y, paths);
}

// ShellHost:

const DesktopShellConfig& DesktopShell::config() const { return config_; }

std::string DesktopShell::PageRuntimeScript() const { return BuildPageRuntime(methods_); }

AssetResponse DesktopShell::ServePage(std::string_view origin, std::string_view uri) const {
  std::string path;
  // Only a URI that PagePathFromUri maps onto a path under this origin is looked up in the
  // embedded files; everything else is a 404.
  if (PagePathFromUri(origin, uri, &path)) return assets_(path);
  return not_found_(std::string());
}

void DesktopShell::OnPageMessage(const std::string& message) {
  if (!on_message_) return;
  try {
    // The reply may be made on any thread: ReplyText formats there and only SendToPage is posted,
    // so a reply after the loop has ended is dropped.
    on_message_(message, [this](int64_t id, bool ok, const std::string& json) {
      ShellEngine* engine = engine_.get();
      engine->Post([engine, text = ReplyText(id, ok, json)] { engine->SendToPage(text); });
    });
  } catch (...) {
    // Keeps a throwing handler from unwinding into the engine's callback on the window's thread.
    ReportException("handing on a call from the page");
  }
}

void DesktopShell::OnFilesDropped(int x, int y, std::vector<std::string> paths) {
  // Already on the window's thread, so the page is told directly, using paths before they are
  // moved into the worker below.
  engine_->SendToPage(DropText(x, y, paths));
  FileDropCallback callback;
  {
    std::lock_guard<std::mutex> lock(drop_mu_);
    // Copied under the lock and called without it, so SetFileDropCallback never waits on a running
    // callback.
    callback = drop_callback_;
  }
  if (callback) {
    // Runs on a worker so a slow callback does not stall the window's loop.
    workers_.Spawn(
        [callback, x, y, paths = std::move(paths)]() mutable { callback(x, y, std::move(paths)); });
  }
}

bool DesktopShell::KeepOpen() {
  // With no hook, every close request is allowed.
  if (!config_.before_close) return false;
  try {
    return config_.before_close();
  } catch (...) {
    ReportException("the before-close hook");
    return false;  // a hook that fails lets the window close
  }
}

void DesktopShell::OnWindowReady() {
  // The engine reports readiness again after a lost web view; the flag keeps the start-up hook to
  // the first report.
  if (window_ready_) return;
  window_ready_ = true;
  // Capturing this is sound because Run joins every worker before it returns.
  if (config_.on_startup) workers_.Spawn([this] { config_.on_startup(*this); });
}

}  // namespace velmorin

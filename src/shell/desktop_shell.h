// DesktopShell: the program's window, one web view showing the embedded
// page, over the web-view engine of the platform (shell/common/
// shell_engine.h): WebKitGTK (gtk/gtk_engine.h) or WebView2
// (win/win_engine.h), chosen by the build.
//
// Before the page's own script runs, the page runtime (shell/common/
// page_runtime.h) is injected; the page's calls reach the message handler,
// whose replies, like events and drops, are carried back on the window's
// thread. Every close request and every Quit() passes the before-close hook.
// The web view never leaves the embedded page, does not reload it and opens
// no windows; addresses go out only through OpenExternal.
// Thread-safety: Run() on the thread that becomes the window's; the Shell
// members from any thread. Dialogs block the calling thread; called on the
// window's thread they keep its loop turning until answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "engine/shell_port.h"
#include "shell/common/asset_server.h"
#include "shell/common/shell_config.h"
#include "shell/common/shell_engine.h"
#include "shell/common/worker_threads.h"
#include "shell/platform_engine.h"

namespace velmorin {

class DesktopShell final : public Shell, private ShellHost {
 public:
  // `reply(id, ok, json)` is the bridge's reply: see bridge/bridge.h.
  using Reply = std::function<void(int64_t id, bool ok, const std::string& json)>;
  using MessageHandler = std::function<void(const std::string& message, Reply reply)>;

  // `make_engine` gives the window its engine; tests pass one with fakes.
  explicit DesktopShell(DesktopShellConfig config, EngineFactory make_engine = MakePlatformEngine);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Connects the page to a bridge: `methods` become velmorin.app.<name>,
  // and each call the page posts is handed to `handler` (on the window's
  // thread; the handler must not block). Every reply must be made before the
  // shell is destroyed. Call before Run().
  void SetMessageHandler(std::vector<std::string> methods, MessageHandler handler);

  // Opens the window and runs its loop until the window has gone. Answers an
  // error when the window or the web view cannot be made (the engine's
  // header says when). Runs once per object; several objects may run one
  // after the other.
  Status Run();

  // Shell:
  void EmitEvent(const std::string& name, const nlohmann::ordered_json& args) override;
  std::string OpenFileDialog(const std::string& title) override;
  std::string OpenFolderDialog(const std::string& title) override;
  std::string SaveFileDialog(const std::string& title, const std::string& suggested_name) override;
  void OpenExternal(const std::string& uri) override;
  void SetFileDropCallback(FileDropCallback callback) override;
  void KeepAwake(bool on) override;
  void Quit() override;

  // Runs `fn` on the window's thread; false when it will not run there (the
  // loop has ended, or on Windows has not started yet).
  bool Dispatch(std::function<void()> fn);
  // The native window (GtkWidget*, HWND), or null; read it on the window's
  // thread.
  void* NativeWindow() const;

 private:
  // ShellHost:
  const DesktopShellConfig& config() const override;
  std::string PageRuntimeScript() const override;
  AssetResponse ServePage(std::string_view origin, std::string_view uri) const override;
  void OnPageMessage(const std::string& message) override;
  void OnFilesDropped(int x, int y, std::vector<std::string> paths) override;
  bool KeepOpen() override;
  void OnWindowReady() override;

  std::string RunDialog(FileDialogRequest request);
  // Formats for the engine's channel to the page.
  std::string ReplyText(int64_t id, bool ok, const std::string& json) const;
  std::string EventText(const std::string& name, const nlohmann::ordered_json& args) const;
  std::string DropText(int x, int y, const std::vector<std::string>& paths) const;

  const DesktopShellConfig config_;
  const AssetHandler assets_;
  const AssetHandler not_found_;

  std::vector<std::string> methods_;  // set before Run
  MessageHandler on_message_;         // set before Run
  bool started_ = false;              // Run's thread
  bool window_ready_ = false;         // the window's thread

  std::mutex drop_mu_;
  FileDropCallback drop_callback_;  // guarded by drop_mu_

  WorkerThreads workers_;
  // Last: it goes first, while what it may call back into is still there.
  std::unique_ptr<ShellEngine> engine_;
};

}  // namespace velmorin

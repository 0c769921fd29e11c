// ShellEngine: what a platform's web view supplies to the desktop shell
// (desktop_shell.h), and ShellHost: what the shell offers its engine.
//
// The shell holds everything both platforms share: the configuration, the
// bridge to the page, the before-close hook, the file-drop callback, the
// dialog plumbing and its worker threads. An engine owns the window, the web
// view and the window's loop: it serves the page through the host, hands it
// the page's messages and drops, asks it before a window closes and tells it
// once the window is set up. Each platform has one engine (gtk/, win/);
// platform_engine.h makes the one this program is built with.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "shell/common/asset_server.h"
#include "shell/common/file_dialog_request.h"
#include "shell/common/shell_config.h"

namespace velmorin {

// How the page is answered: scripts evaluated in it, or web messages that
// the page runtime receives (page_runtime.h has both forms).
enum class PageChannel { kScript, kWebMessage };

class ShellHost {
 public:
  // Any thread.
  virtual const DesktopShellConfig& config() const = 0;
  // The page runtime with the bridge's methods, to inject before the page's
  // own script.
  virtual std::string PageRuntimeScript() const = 0;
  // The answer to the web view's request for `uri` of the page served under
  // `origin`: the embedded file, or 404; always with no-cache headers.
  virtual AssetResponse ServePage(std::string_view origin, std::string_view uri) const = 0;

  // The window's thread.
  // A message the embedded page posted (a call to the bridge); the engine
  // has checked that it came from the page.
  virtual void OnPageMessage(const std::string& message) = 0;
  // Files dropped onto the window at (x, y), with their full local paths.
  virtual void OnFilesDropped(int x, int y, std::vector<std::string> paths) = 0;
  // Asks the before-close hook whether a close or quit request is refused.
  virtual bool KeepOpen() = 0;
  // The window and its web view are set up (again, after a web view was
  // lost); the start-up hook runs the first time.
  virtual void OnWindowReady() = 0;

 protected:
  ~ShellHost() = default;
};

class ShellEngine {
 public:
  virtual ~ShellEngine() = default;

  // Opens the window and runs its loop until the window has gone; called
  // once, on the thread that becomes the window's. On return the engine
  // takes no more work (Post answers false) and every dialog has answered.
  virtual Status Run() = 0;
  // Called once after Run() when the shell's own threads have ended:
  // releases what the window still holds.
  virtual void AfterRun() {}

  // Any thread.
  // Queues `fn` for the window's thread; false when it will not run there.
  virtual bool Post(std::function<void()> fn) = 0;
  // Whether the calling thread is the window's, with its loop running.
  virtual bool OnWindowThread() const = 0;
  // Hands an allowed address to the system's handler.
  virtual void OpenExternal(const std::string& uri) = 0;
  // The native window (GtkWidget*, HWND), or null; read it on the window's
  // thread.
  virtual void* NativeWindow() const = 0;
  virtual PageChannel channel() const = 0;

  // The window's thread.
  // Keeps the window's loop turning until `done` answers true.
  virtual void TurnLoopUntil(const std::function<bool()>& done) = 0;
  // Delivers a script or web message (channel()) to the page.
  virtual void SendToPage(const std::string& text) = 0;
  // Shows a native dialog owned by the window and calls `done` once with the
  // chosen path, or "" (cancelled, failed, no window); perhaps before it
  // returns.
  virtual void ShowFileDialog(const FileDialogRequest& request,
                              std::function<void(std::string path)> done) = 0;
  // A close or quit request: closes the window unless the host keeps it.
  virtual void RequestClose() = 0;
  // Asks the session not to suspend or idle while `on` is true.
  virtual void KeepAwake(bool on) = 0;
};

using EngineFactory = std::function<std::unique_ptr<ShellEngine>(ShellHost& host)>;

}  // namespace velmorin

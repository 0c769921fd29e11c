// WinShell: the desktop shell on Windows, a window hosting a WebView2 web
// view.
//
// One window that shows the embedded page, served from memory at
// https://app.velmorin.invalid/ (a name that never resolves, so nothing
// can reach the network under it) with no-cache headers. Before the page's
// own script runs, the page runtime (shell/common/page_runtime.h) is added;
// the page's calls arrive as web messages and are handed to the message
// handler, whose replies, like events and drops, go back as web messages.
// Every close request and every Quit() passes the before-close hook. The
// web view never leaves the embedded page and opens no windows; addresses
// go out only through OpenExternal.
// When no usable WebView2 runtime is installed, Run() offers to install it
// (runtime_prompt.h) before any window exists. A start that fails for any
// other reason (the loader missing beside the program, the web view's
// environment or controller not made) is shown in a message box once before
// Run() answers the error: the program has no console to show it.
// When a process of the web view dies, the shell recovers: a dead page is
// loaded again, a dead browser gets a new web view. Until the page answers
// again, a close request that the before-close hook refuses is asked
// natively: agreed, the run ends (and the program cancels what still runs).
// The page is loaded by the shell alone: a reload (F5, Ctrl+R, the context
// menu, location.reload) is refused, since it would throw away what the
// page shows of a running transfer (its pickup code and result included).
// Thread-safety: Run() on one thread, which becomes the window's thread (a
// COM single-threaded apartment); the Shell members from any thread.
// Dialogs block the calling thread; called on the window's thread they run
// there directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "engine/shell_port.h"
#include "shell/common/embedded_file.h"
#include "shell/win/file_dialog.h"
#include "shell/win/runtime_prompt.h"
#include "shell/win/webview_runtime.h"

namespace velmorin {

// Where the page is served.
inline constexpr std::string_view kWinPageOrigin = "https://app.velmorin.invalid";
inline constexpr std::string_view kWinPageStartUri = "https://app.velmorin.invalid/index.html";

struct WinShellConfig {
  std::string title = "Velmorin";
  // Sizes of the window's content in logical pixels (96 per inch), scaled
  // to the monitor's DPI.
  int width = 640;
  int height = 860;
  int min_width = 540;
  int min_height = 720;
  uint8_t background_red = 15;
  uint8_t background_green = 31;
  uint8_t background_blue = 26;
  // The page; the start page is index.html.
  EmbeddedFiles files;
  // The web view's user-data folder; "" keeps the web view's default.
  std::string profile_dir;
  // Called once on a worker thread of the shell when the window and the web
  // view have been set up (the page may still be loading).
  std::function<void(Shell& shell)> on_startup;
  // Called on the window's thread for every close and quit request; true
  // keeps the window open.
  std::function<bool()> before_close;

  // Ports to the system; empty ones get the real thing. Tests set them.
  // The WebView2 environment (default: LoadWebViewRuntime()).
  std::function<Result<WebViewRuntime>()> runtime;
  // The offer to install a missing runtime (default: message boxes).
  std::function<RuntimeInstaller()> installer;
  // Native dialogs (default: ShowSystemFileDialog).
  DialogPort dialogs;
  // Hands an allowed address to the system (default: ShellExecuteExW,
  // waiting until the hand-off is done).
  std::function<void(const std::string& uri)> open_external;
  // Shows why the start failed (default: a message box).
  std::function<void(const std::string& text)> show_error;
  // Asks whether to cancel the running transfer and quit, while the page
  // cannot ask (default: a message box owned by `owner`); true: quit.
  std::function<bool(HWND owner)> ask_quit;
};

// The texts of the native message boxes.
inline constexpr char kStartFailedText[] = "Velmorin could not start: ";
inline constexpr wchar_t kQuitDuringTransferText[] =
    L"A transfer is still running, and the window cannot ask you about it right now.\n\n"
    L"Cancel the transfer and quit Velmorin? Choose No to let the transfer run on.";
inline constexpr char kPageLostText[] =
    "The window's content stopped working and could not be started again: ";

class WinShell final : public Shell {
 public:
  // `reply(id, ok, json)` is the bridge's reply: see bridge/bridge.h.
  using Reply = std::function<void(int64_t id, bool ok, const std::string& json)>;
  using MessageHandler = std::function<void(const std::string& message, Reply reply)>;

  explicit WinShell(WinShellConfig config);
  ~WinShell() override;
  WinShell(const WinShell&) = delete;
  WinShell& operator=(const WinShell&) = delete;

  // Connects the page to a bridge: `methods` become velmorin.app.<name>,
  // and each call the page posts is handed to `handler` (on the window's
  // thread; the handler must not block). Call before Run().
  void SetMessageHandler(std::vector<std::string> methods, MessageHandler handler);

  // Opens the window and runs its message loop until the window has gone.
  // Answers an error when the runtime is missing (and was not installed),
  // or the window or the web view cannot be made. Runs once per object.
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

  // Runs `fn` on the window's thread; false when there is no window loop
  // (not yet or any more).
  bool Dispatch(std::function<void()> fn);
  // The window (HWND), or null; read it on the window's thread.
  void* NativeWindow() const;

  struct Impl;  // opaque; defined in win_shell.cc

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorin

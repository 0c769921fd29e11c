// The shell's engine on Windows: a window hosting a WebView2 web view.
//
// The page is served from memory at https://app.velmorin.invalid/ (a name
// that never resolves, so nothing can reach the network under it). The page
// runtime is added as a script run on every document; the page's calls and
// drop notices arrive as web messages, and the shell's answers, events and
// drops go back as web messages. Files dropped onto the page reach the shell
// beside the page's drop notice, with their full paths.
// When no usable WebView2 runtime is installed, Run() offers to install it
// (runtime_prompt.h) before any window exists. A start that fails for any
// other reason (the loader missing beside the program, the web view's
// environment or controller not made) is shown in a message box once before
// Run() answers the error: the program has no console to show it.
// When a process of the web view dies, the engine recovers: a dead page is
// loaded again, a dead browser gets a new web view. Until the page answers
// again, a close request that the before-close hook refuses is asked
// natively: agreed, the run ends (and the program cancels what still runs).
// The page is loaded by the engine alone: a reload (F5, Ctrl+R, the context
// menu, location.reload) is refused, since it would throw away what the
// page shows of a running transfer (its pickup code and result included).
// Thread-safety: see ShellEngine; the window's thread is a COM
// single-threaded apartment. Dialogs run there in their own modal loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "shell/common/shell_engine.h"
#include "shell/win/file_dialog.h"
#include "shell/win/runtime_prompt.h"
#include "shell/win/webview_runtime.h"

namespace velmorin {

// Where the page is served.
inline constexpr std::string_view kWinPageOrigin = "https://app.velmorin.invalid";
inline constexpr std::string_view kWinPageStartUri = "https://app.velmorin.invalid/index.html";

// The engine's ports to the system; empty ones get the real thing. Tests set
// them.
struct WinEnginePorts {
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

std::unique_ptr<ShellEngine> MakeWinEngine(ShellHost& host, WinEnginePorts ports);

}  // namespace velmorin

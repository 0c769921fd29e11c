// WebViewRuntime: where the shell gets its WebView2 environment from.
//
// The program uses the SDK's loader, WebView2Loader.dll, shipped beside the
// executable: it finds the installed Evergreen runtime (or a fixed-version
// runtime the administrator has set up) as Microsoft documents it, which
// this program then need not know. Tests inject fakes here.
// Thread-safety: the functions are called on the window's thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "shell/win/webview2_api.h"

namespace velmorin {

// The oldest runtime that has everything this program uses: files dropped
// onto the page reach the host beside a web message
// (ICoreWebView2WebMessageReceivedEventArgs2) from this version on.
inline constexpr std::string_view kMinimumRuntimeVersion = "114.0.1774.30";

// Whether the runtime version text `version` ("120.0.2210.61", perhaps with a
// channel after a space: "121.0.2277.4 beta") is `minimum` or later. False
// for a text that is no such version.
bool RuntimeVersionAtLeast(std::string_view version, std::string_view minimum);

struct WebViewRuntime {
  // The version text of the installed runtime; an error when none is
  // installed.
  std::function<Result<std::string>()> available_version;
  // Starts creating the environment with `user_data_dir` ("" for the web
  // view's default location); `done` is invoked later on this thread, from
  // its message loop. A failure to start is answered at once.
  std::function<HRESULT(const std::wstring& user_data_dir,
                        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done)>
      create_environment;
};

// Loads WebView2Loader.dll from the executable's own folder (never from the
// search path). Fails when it is missing or lacks the expected functions.
Result<WebViewRuntime> LoadWebViewRuntime();

}  // namespace velmorin

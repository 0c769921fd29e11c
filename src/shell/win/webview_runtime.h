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

#include "base/status.h"
#include "shell/win/webview2_api.h"

namespace velmorin {

struct WebViewRuntime {
  // The version text of the usable runtime; an error when none is installed
  // or the installed one is too old for this program.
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

// What the shell does when the WebView2 runtime is missing or too old: it
// offers, in a message box, to download and install it; declined, the
// program ends without a window.
//
// RuntimeInstaller is a port so that tests can answer for the user; the
// system one (SystemRuntimeInstaller) shows message boxes and runs
// Microsoft's Evergreen bootstrapper, downloaded over HTTPS and run only
// when its Authenticode signature checks out and names Microsoft; a task
// dialog shows that the download and installation are under way.
// Thread-safety: called on the window's thread before the window exists.
#pragma once

#include <functional>
#include <string>

#include "base/status.h"

namespace velmorin {

// Where Microsoft publishes the Evergreen bootstrapper.
inline constexpr wchar_t kWebViewBootstrapperUrl[] =
    L"https://go.microsoft.com/fwlink/p/?LinkId=2124703";

struct RuntimeInstaller {
  // Asks the user whether to download and install the runtime; true: yes.
  std::function<bool()> ask;
  // Downloads and runs the installer, waiting until it has finished.
  std::function<Status()> install;
  // Tells the user that the installation failed, and why.
  std::function<void(const std::string& reason)> report_failure;
};

RuntimeInstaller SystemRuntimeInstaller(std::wstring window_title);

// The message box texts.
inline constexpr wchar_t kRuntimeMissingText[] =
    L"Velmorin needs the Microsoft Edge WebView2 Runtime, which is not installed "
    L"on this computer (or is too old).\n\n"
    L"Download and install it now? The installer comes from Microsoft.";
inline constexpr wchar_t kRuntimeInstallingText[] =
    L"Downloading and installing the Microsoft Edge WebView2 Runtime\u2026";
inline constexpr char kRuntimeFailedText[] =
    "The Microsoft Edge WebView2 Runtime could not be installed: ";

}  // namespace velmorin

// DesktopShell: the shell the program runs in on this platform, with its
// configuration: WinShell (WebView2) on Windows, GtkShell (WebKitGTK)
// elsewhere. Both take the page, the profile folder and the two hooks under
// the same names, and connect a bridge with SetMessageHandler.
#pragma once

#if defined(_WIN32)
#include "shell/win/win_shell.h"
namespace velmorin {
using DesktopShell = WinShell;
using DesktopShellConfig = WinShellConfig;
}  // namespace velmorin
#else
#include "shell/gtk/gtk_shell.h"
namespace velmorin {
using DesktopShell = GtkShell;
using DesktopShellConfig = GtkShellConfig;
}  // namespace velmorin
#endif

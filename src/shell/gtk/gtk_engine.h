// The shell's engine on GTK 3 and WebKitGTK.
//
// One GtkApplication window with one web view that shows the embedded page,
// served on the custom scheme "velmorin://app/". The page runtime is a user
// script of the top frame; the page's calls arrive as script messages and
// the shell's answers are scripts evaluated in the page. Files dropped onto
// the web view are reported with their local paths (file_drop.h). Every
// other navigation than into the embedded page, every reload and every new
// window is refused. A running transfer inhibits suspend and idle through
// the application. Run() answers an error when the display cannot be opened
// or the loop fails.
// Thread-safety: see ShellEngine; the window's thread is the one that runs
// GTK's main loop.
#pragma once

#include <memory>

#include "shell/common/shell_engine.h"

namespace velmorin {

std::unique_ptr<ShellEngine> MakeGtkEngine(ShellHost& host);

}  // namespace velmorin

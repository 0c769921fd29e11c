// MakePlatformEngine: the web-view engine this program is built with,
// WebKitGTK (platform_engine_posix.cc) or WebView2 (platform_engine_win.cc);
// the build picks the file.
#pragma once

#include <memory>

#include "shell/common/shell_engine.h"

namespace velmorin {

std::unique_ptr<ShellEngine> MakePlatformEngine(ShellHost& host);

}  // namespace velmorin

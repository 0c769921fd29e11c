/*
 * Windows builds make the Windows engine with default-constructed ports.
 */
#include "shell/platform_engine.h"
#include "shell/win/win_engine.h"

namespace velmorin {

std::unique_ptr<ShellEngine> MakePlatformEngine(ShellHost& host) {
  return MakeWinEngine(host, WinEnginePorts{});
}

}  // namespace velmorin

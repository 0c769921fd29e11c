/*
 * POSIX builds make their platform engine with MakeGtkEngine.
 */
#include "shell/gtk/gtk_engine.h"
#include "shell/platform_engine.h"

namespace velmorin {

std::unique_ptr<ShellEngine> MakePlatformEngine(ShellHost& host) { return MakeGtkEngine(host); }

}  // namespace velmorin

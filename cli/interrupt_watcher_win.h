// Windows only: the console control handler that InterruptWatcher installs,
// as the system calls it. Closing a console cannot be simulated (only Ctrl-C
// and Ctrl-Break can be generated), so tests call it with the close event.
#pragma once

namespace velmorin::cli {

// Answers nonzero when the event was handled (a watcher runs), zero for the
// system's default (the process ends). For the close, log-off and shut-down
// events it returns only once the watcher is gone or after
// InterruptWatcher::kCloseGrace.
int HandleConsoleControl(unsigned long event);

}  // namespace velmorin::cli

// The program's entry point: housekeeping of the temporary folder, the one
// App bound to the page, the window until it has gone, and the removal of
// this run's web-view profile folder. Reads no command-line arguments and
// always exits with status 0; a failure of the window is reported as one
// "Error: " line on stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/bridge.h"
#include "cleanup/temp_cleanup.h"
#include "engine/app.h"
#include "shell/common/embedded_file.h"
#include "shell/desktop_shell.h"

namespace {

// How long the exit waits for a cancelled transfer to clean up.
constexpr std::chrono::milliseconds kTransferEndWait{2000};

}  // namespace

int main() {
  using namespace velmorin;

  // 1. A fresh, private web-view profile folder for this run.
  Result<std::string> profile = createEphemeralWebViewDir("");
  const std::string profile_dir = profile.ok() ? *profile : std::string();

  // 2. Leftovers of earlier runs; this run's folder is spared.
  (void)cleanupOrphanedTempEntries("", profile_dir);

  // 3.-5. The App, the shell with the page, and the bridge between them.
  App app;
  DesktopShellConfig config;
  config.files = PageFiles();
  config.profile_dir = profile_dir;  // "" keeps the web view's default location
  config.on_startup = [&app](Shell& shell) { app.startup(&shell); };
  config.before_close = [&app] { return app.beforeClose(); };
  DesktopShell shell(std::move(config));
  Bridge bridge(app);
  shell.SetMessageHandler(bridge.Methods(),
                          [&bridge](const std::string& message, DesktopShell::Reply reply) {
                            bridge.Handle(message, std::move(reply));
                          });
  const Status run_status = shell.Run();

  // A transfer still running (cancelled by ConfirmQuit) removes its
  // temporary files within moments; wait for that, bounded.
  (void)app.shutdown(kTransferEndWait);

  // 6. This run's profile folder; what stays behind goes at the next start.
  if (!profile_dir.empty()) (void)removeDirWithRetry(profile_dir, kRemoveAttempts, kRemoveDelay);

  // 7. The window's failure, if any.
  if (!run_status.ok()) std::fprintf(stderr, "Error: %s\n", run_status.message().c_str());

  // 8. Calls still running past the wait above (a server check, a transfer
  // stuck beyond its cancel) are not waited for; their temporary files go at
  // the next start.
  // Ending here also keeps library clean-up at exit away from those threads.
  std::fflush(nullptr);
  std::_Exit(0);
}

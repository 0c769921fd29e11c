// velmorin-cli: sends and receives transfers from a terminal or a script,
// with the desktop program's engine, container format and transfer server.
#include <iostream>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "cli/cli_options.h"
#include "cli/commands.h"
#include "cli/console_platform.h"
#include "cli/console_shell.h"
#include "cli/interrupt_watcher.h"
#include "cli/progress_bar.h"
#include "engine/app.h"
#include "net/server_url.h"

int main(int argc, char** argv) {
  using namespace velmorin;
  using namespace velmorin::cli;

  PrepareProcess();

  Result<CliOptions> parsed = ParseCommandLine(CommandLineArguments(argc, argv));
  if (!parsed.ok()) {
    std::cerr << "velmorin-cli: " << parsed.status().message() << "\nTry 'velmorin-cli --help'.\n";
    return kExitFailure;
  }
  const CliOptions& options = *parsed;
  if (options.command == Command::kHelp) {
    std::cout << HelpText();
    return kExitSuccess;
  }
  if (options.command == Command::kVersion) {
    std::cout << "velmorin-cli " << build::kAppVersion << "\n";
    return kExitSuccess;
  }
  // The engine resolves the server as the desktop program does; the
  // environment variable comes first there. Set before any thread exists.
  if (options.server && !SetEnvironment(kServerEnvVar, *options.server).ok()) {
    std::cerr << "velmorin-cli: cannot set " << kServerEnvVar << "\n";
    return kExitFailure;
  }

  ProgressBar progress(StandardErrorFd(), IsTerminal(StandardErrorFd()));
  ConsoleShell shell(progress);
  App app;
  app.startup(&shell);

  // Ctrl-C (and closing the console): cancel the registered transfer, and the root context, so that
  // an operation that has not registered yet (a preview, an upload before its first phase) is born
  // cancelled.
  Result<std::unique_ptr<InterruptWatcher>> watcher =
      InterruptWatcher::Start([&app](int /*signal_number*/) {
        (void)app.CancelTransfer();
        if (CancelContextPtr root = app.rootContext()) root->Cancel();
      });
  if (!watcher.ok()) {
    std::cerr << "velmorin-cli: " << watcher.status().message() << "\n";
    return kExitFailure;
  }
  InterruptWatcher* interrupts = watcher->get();
  Console console{std::cout, std::cerr, progress,
                  [interrupts] { return interrupts->first_signal(); }};

  int status = kExitFailure;
  if (options.command == Command::kSend) {
    status = RunSend(app, options, console);
  } else {
    status = RunReceive(app, options, console);
  }
  watcher->reset();  // stops the watcher while the App is still alive
  return status;
}

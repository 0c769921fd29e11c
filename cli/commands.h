// The two commands of velmorin-cli, run on an App that has been started
// with a ConsoleShell.
//
// Standard output carries only what a script needs, each on a line of its
// own: send writes the pickup code before the upload starts (a failed send
// exits non-zero after it); receive writes the saved file's path on success.
// A line that cannot be written fails the command: send then uploads nothing.
// Messages, in English, go to standard error.
// Thread-safety: one command runs at a time, on the calling thread; the
// interrupt callback may cancel it from another thread.
#pragma once

#include <functional>
#include <ostream>

#include "cli/cli_options.h"
#include "cli/progress_bar.h"
#include "engine/app.h"

namespace velmorin::cli {

// Exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;

struct Console {
  std::ostream& out;
  std::ostream& err;
  ProgressBar& progress;
  // The first interrupting signal received so far, 0 for none.
  std::function<int()> interrupted;
};

// The exit status of a command that did not succeed: 128 + the signal when
// one interrupted it, otherwise kExitFailure.
int FailureStatus(const Console& console);

// `send PATH`: a new pickup code, written to standard output, then
// App::Upload.
int RunSend(App& app, const CliOptions& options, Console& console);

// `receive CODE`: App::Preview (name and size are shown), the save
// path reserved, then App::Download into it. Success is the outcome's,
// never a text's.
int RunReceive(App& app, const CliOptions& options, Console& console);

}  // namespace velmorin::cli

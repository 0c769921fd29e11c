/*
 * POSIX calls the command-line tool uses for process setup, arguments, environment and terminal
 * size; each wraps one system call and reports failure through its return value.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"
#include "cli/console_platform.h"

namespace velmorin::cli {

// Ignoring SIGPIPE makes a write to a closed pipe fail with EPIPE instead of ending the process.
void PrepareProcess() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

Status SetEnvironment(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return ErrnoError("setenv");
  return Status::Ok();
}

int StandardErrorFd() { return STDERR_FILENO; }

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int TerminalColumns(int fd) {
  winsize size{};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}

}  // namespace velmorin::cli

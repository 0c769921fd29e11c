// What velmorin-cli needs of the system it runs on, in one form: the
// command line as UTF-8, the console (UTF-8 output, width), and the
// environment. console_platform_posix.cc / console_platform_win.cc.
// Thread-safety: PrepareProcess and SetEnvironment before any other thread
// exists; the rest from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace velmorin::cli {

// Readies the process: POSIX ignores SIGPIPE, so that a reader that goes
// away (velmorin-cli send f | head -c0) fails a write instead of ending the
// process mid-transfer; Windows switches the console to UTF-8 output.
void PrepareProcess();

// The arguments after the program's name, in UTF-8. POSIX: argv as given;
// Windows: the wide command line, so that names outside the ANSI code page
// survive.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Sets the environment variable `name` to `value` (UTF-8).
Status SetEnvironment(const std::string& name, const std::string& value);

// The descriptor of the standard error stream.
int StandardErrorFd();

// Whether `fd` is a terminal (a console on Windows).
bool IsTerminal(int fd);

// The width of the terminal behind `fd` in columns, 0 when unknown.
int TerminalColumns(int fd);

}  // namespace velmorin::cli

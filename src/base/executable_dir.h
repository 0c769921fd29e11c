// Where the running program lives.
// Thread-safety: no state; may run on any thread.
#pragma once

#include <optional>
#include <string>

namespace velmorin {

// The folder of the running executable (UTF-8), or nullopt. Platform code:
// executable_dir_posix.cc (/proc/self/exe), executable_dir_win.cc
// (GetModuleFileNameW).
std::optional<std::string> ExecutableDir();

}  // namespace velmorin

// open(2) as every caller here wants it. POSIX systems only.
// Thread-safety: no state; errno is per thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace velmorin {

// open(2) of `path` with `flags` | O_CLOEXEC and `mode`, repeated while a
// signal interrupts it. Answers the descriptor (the caller owns it), or -1
// with errno set.
int OpenRetryingOnSignal(const std::string& path, int flags, mode_t mode = 0);

// Creates `path` for `access` (O_WRONLY or O_RDWR), exclusively: fails when
// anything, a link included, already has that name; mode 0600. Answers as
// OpenRetryingOnSignal.
int CreateExclusive(const std::string& path, int access);

}  // namespace velmorin

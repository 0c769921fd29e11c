// Errors of the operating system as Status values: "<what>: <the system's
// text>", code kIoError.
// Thread-safety: reads the calling thread's last error only.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace velmorin {

// The error in errno (the C library's error; on Windows, of its POSIX-like
// functions).
Status ErrnoError(std::string_view what);

// The C library's error `err` (an errno value) met doing `what` to `path`:
// "<what> <path>: <the system's text>".
Status ErrnoError(std::string_view what, std::string_view path, int err);

// The system's own text at the end of an error made here ("<what>
// <path>: <the system's text>"): what follows the last ": ", or the whole
// message when there is none.
std::string SystemText(const Status& error);

// The error of the last failed system call of this thread: errno on POSIX
// systems, GetLastError() on Windows.
Status LastSystemError(std::string_view what);

}  // namespace velmorin

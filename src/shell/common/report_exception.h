// ReportException: one line on stderr for an exception caught where it must
// not go on (a C callback, the window's thread), naming where it was caught.
// Thread-safety: call inside a catch handler, on any thread.
#pragma once

namespace velmorin {

// Writes "<where> failed: <what>" (or "<where> failed" for an exception that
// is no std::exception) for the exception being handled.
void ReportException(const char* where);

}  // namespace velmorin

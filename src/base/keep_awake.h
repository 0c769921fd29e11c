// Keeps the computer from going to sleep while a transfer runs.
//
// Windows (keep_awake_win.cc): SetThreadExecutionState with ES_CONTINUOUS |
// ES_SYSTEM_REQUIRED, held by a thread of its own, because the system ties
// that request to the thread that made it and the callers here are workers
// that come and go. POSIX (keep_awake_posix.cc): nothing; the desktop
// program's GTK shell asks its session itself, and a terminal has no one
// to ask.
// Thread-safety: may be called from any thread; the last call wins.
#pragma once

namespace velmorin {

// Asks for the system to stay awake (`on`) or withdraws that request.
void RequestKeepAwake(bool on);

// Windows: the call that applies a request, SetThreadExecutionState unless
// a test put another in its place (nullptr puts it back). It runs on the
// holder thread. Elsewhere nothing calls it.
using ExecutionStateSetter = unsigned long (*)(unsigned long flags);
void SetExecutionStateSetterForTest(ExecutionStateSetter setter);

}  // namespace velmorin

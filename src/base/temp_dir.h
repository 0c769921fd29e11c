// The user's temporary folder.
// Thread-safety: reads the environment; safe from any thread that does not
// change it at the same time.
#pragma once

#include <string>

#include "base/status.h"

namespace velmorin {

// The folder for temporary files, without a trailing separator, in UTF-8.
// POSIX: $TMPDIR when it is set and not empty, else "/tmp". Windows:
// GetTempPathW (TMP, TEMP, USERPROFILE, then the Windows folder). Fails only
// on Windows, when the system cannot answer or the answer is no UTF-16.
Result<std::string> TempDir();

}  // namespace velmorin

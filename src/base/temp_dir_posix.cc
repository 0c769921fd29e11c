/*
 * Uses TMPDIR unless it is unset or empty, and otherwise "/tmp"; this never fails.
 */
#include <cstdlib>

#include "base/temp_dir.h"

namespace velmorin {

Result<std::string> TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir);
  return std::string("/tmp");
}

}  // namespace velmorin

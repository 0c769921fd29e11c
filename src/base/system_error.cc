#include "base/system_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace velmorin {

Status ErrnoError(std::string_view what) {
  return IoError(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace velmorin

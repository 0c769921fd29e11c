/*
 * Wraps open(2) so each descriptor is close-on-exec and an interrupted open is retried;
 * CreateExclusive adds exclusive creation that does not follow links.
 */
#include "base/open_posix.h"

#include <fcntl.h>

#include <cerrno>

namespace velmorin {

int OpenRetryingOnSignal(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int CreateExclusive(const std::string& path, int access) {
  return OpenRetryingOnSignal(path, access | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

}  // namespace velmorin

/*
 * Turns C library errors into kIoError Status values and recovers the system's text from their
 * messages.
 */
#include "base/system_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace velmorin {

Status ErrnoError(std::string_view what) {
  // Reads errno at the time of the call, so nothing that sets errno may run between the failed
  // call and this one.
  return IoError(std::string(what) + ": " + std::strerror(errno));
}

Status ErrnoError(std::string_view what, std::string_view path, int err) {
  return IoError(std::string(what) + " " + std::string(path) + ": " + std::strerror(err));
}

std::string SystemText(const Status& error) {
  const std::string& message = error.message();
  const size_t colon = message.rfind(": ");
  // For "write: Broken pipe" this gives "Broken pipe".
  return colon == std::string::npos ? message : message.substr(colon + 2);
}

}  // namespace velmorin

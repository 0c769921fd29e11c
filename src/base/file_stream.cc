/*
 * Move assignment for UniqueFd, taking over another's descriptor.
 */
#include "base/file_stream.h"

namespace velmorin {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    (void)reset();
    fd_ = other.release();
  }
  return *this;
}

}  // namespace velmorin

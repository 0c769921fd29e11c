/*
 * POSIX threads keep their last error in errno, which ErrnoError reads.
 */
#include "base/system_error.h"

namespace velmorin {

Status LastSystemError(std::string_view what) { return ErrnoError(what); }

}  // namespace velmorin

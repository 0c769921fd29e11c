/*
 * Rethrows the exception being handled to read its message, then writes one stderr line naming the
 * catch site.
 */
#include "shell/common/report_exception.h"

#include <cstdio>
#include <exception>

namespace velmorin {

void ReportException(const char* where) {
  try {
    throw;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s failed: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "%s failed\n", where);
  }
}

}  // namespace velmorin

#include "base/format_size.h"

#include <cstdio>

namespace velmorin {

std::string formatFileSize(int64_t bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
    return buf;
  }
  int unit = 0;
  int64_t divisor = 1024;
  for (int64_t q = bytes / 1024; q >= 1024; q /= 1024) {
    divisor *= 1024;
    ++unit;
  }
  // glibc's printf rounds the exact binary value to nearest, ties to even.
  std::snprintf(buf, sizeof buf, "%.1f %cB",
                static_cast<double>(bytes) / static_cast<double>(divisor), "KMGTPE"[unit]);
  return buf;
}

}  // namespace velmorin

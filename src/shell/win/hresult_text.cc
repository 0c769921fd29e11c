/*
 * Formats the description and HRESULT into 160 bytes; snprintf truncates longer descriptions.
 */
#include "shell/win/hresult_text.h"

#include <cstdio>

namespace velmorin {

std::string HresultText(const char* what, HRESULT hr) {
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%s (0x%08lX)", what, static_cast<unsigned long>(hr));
  return buffer;
}

}  // namespace velmorin

/*
 * Zeroes secrets with SecureZeroMemory; empty spans never reach the call.
 */
#include <windows.h>

#include "crypto/secure_wipe.h"

namespace velmorin {

void SecureWipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) SecureZeroMemory(bytes.data(), bytes.size());
}

}  // namespace velmorin

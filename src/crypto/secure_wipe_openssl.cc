/*
 * Zeroes secrets with OPENSSL_cleanse; empty spans are skipped before the call.
 */
#include <openssl/crypto.h>

#include "crypto/secure_wipe.h"

namespace velmorin {

void SecureWipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace velmorin

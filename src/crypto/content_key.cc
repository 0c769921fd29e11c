/*
 * Fills a content key from 32 given bytes and wipes its storage on destruction.
 */
#include "crypto/content_key.h"

#include <algorithm>

#include "crypto/secure_wipe.h"

namespace velmorin {

ContentKey::ContentKey(std::span<const uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

ContentKey::~ContentKey() { SecureWipe(bytes_); }

}  // namespace velmorin

#include "crypto/content_key.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace velmorin {

ContentKey::ContentKey(std::span<const uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

ContentKey::~ContentKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

}  // namespace velmorin

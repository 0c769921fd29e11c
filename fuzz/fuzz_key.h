// The content key that the fuzz targets and their seed corpus share. It
// stands in for deriveKey (100000 PBKDF2 rounds would make every input take
// tens of milliseconds) and, like it, depends on every byte of the salt.
#pragma once

#include <span>

#include "crypto/content_key.h"

namespace velmorin::fuzz {

inline ContentKey FuzzKey(std::span<const uint8_t> salt) {
  ContentKey key;
  for (size_t i = 0; i < ContentKey::kSize; ++i) {
    key.mutable_bytes()[i] =
        static_cast<uint8_t>((salt.empty() ? 0 : salt[i % salt.size()]) ^ (0xA5 + i));
  }
  return key;
}

}  // namespace velmorin::fuzz

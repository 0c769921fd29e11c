/*
 * Derives each chunk's GCM nonce from the nonce prefix and the chunk index.
 */
#include "crypto/chunk_sealer.h"

#include <algorithm>

namespace velmorin {

Nonce ChunkNonce(std::span<const uint8_t, kNoncePrefixSize> prefix, uint32_t index) {
  Nonce nonce;
  std::copy(prefix.begin(), prefix.end(), nonce.begin());
  // Index 258 (0x00000102) gives bytes 8 to 11 of 00 00 01 02.
  nonce[8] = static_cast<uint8_t>(index >> 24);
  nonce[9] = static_cast<uint8_t>(index >> 16);
  nonce[10] = static_cast<uint8_t>(index >> 8);
  nonce[11] = static_cast<uint8_t>(index);
  return nonce;
}

}  // namespace velmorin

/*
 * Fills a buffer from OpenSSL's generator in chunks of at most INT_MAX bytes, because RAND_bytes
 * takes an int length.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "crypto/random_bytes.h"

namespace velmorin {

Status RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t n = std::min(out.size(), size_t{std::numeric_limits<int>::max()});
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
      return InternalError("random source not available");
    }
    out = out.subspan(n);
  }
  return Status::Ok();
}

}  // namespace velmorin

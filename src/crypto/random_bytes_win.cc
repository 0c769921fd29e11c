// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <limits>

#include "crypto/random_bytes.h"

namespace velmorin {

Status RandomBytes(std::span<uint8_t> out) {
  while (!out.empty()) {
    // BCryptGenRandom takes a ULONG length, so larger buffers are filled in chunks of at most the
    // ULONG maximum.
    const size_t n = std::min(out.size(), size_t{std::numeric_limits<ULONG>::max()});
    // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG selects the system's default
    // generator.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return InternalError("random source not available");
    }
    out = out.subspan(n);
  }
  return Status::Ok();
}

}  // namespace velmorin

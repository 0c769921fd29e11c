// Random bytes from the operating system's cryptographic generator, for
// salts, nonces and keys.
// Thread-safety: safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/status.h"

namespace velmorin {

// Fills all of `out`; fails with kInternal ("random source not available")
// when the generator cannot deliver.
Status RandomBytes(std::span<uint8_t> out);

}  // namespace velmorin

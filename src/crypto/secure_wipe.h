// Wiping secrets from memory in a way the compiler may not leave out.
// Thread-safety: touches only the given bytes.
#pragma once

#include <cstdint>
#include <span>

namespace velmorin {

// Overwrites `bytes` with zeros.
void SecureWipe(std::span<uint8_t> bytes);

}  // namespace velmorin

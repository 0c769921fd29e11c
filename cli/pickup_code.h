// Pickup codes for transfers sent from the command line: 12 characters from
// the same 32-character alphabet that the desktop page uses, so a code typed
// into either program looks the same.
// Thread-safety: pure functions; GeneratePickupCode draws from OpenSSL's
// thread-safe random generator.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"

namespace velmorin::cli {

// Capital letters without I and O, and the digits 2 to 9.
inline constexpr std::string_view kPickupCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kPickupCodeLength = 12;

// One character per byte: the alphabet's character at position byte mod 32.
// 256 is a multiple of 32, so uniformly random bytes give uniformly random
// characters.
std::string PickupCodeFromBytes(std::span<const uint8_t> bytes);

// A new code of kPickupCodeLength characters from a cryptographically secure
// random source. Fails only when the random source does.
Result<std::string> GeneratePickupCode();

}  // namespace velmorin::cli

// The two values derived from a pickup code: the content key of a container
// (PBKDF2-HMAC-SHA256 over the code and the container's salt) and the lookup
// token that names a transfer on the server (HMAC-SHA256 of the code under the
// program's token key). Both are deterministic, so sender and receiver arrive
// at the same values from the same code.
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/content_key.h"

namespace velmorin {

// PBKDF2 iteration count of the content key.
inline constexpr int kKeyIterations = 100000;

// The code as both derivations use it: white space (Unicode White_Space) is
// removed from both ends, nothing else changes; letter case and inner white
// space count. Bytes that are not valid UTF-8 are kept and end the trimming.
std::string_view TrimPickupCode(std::string_view code);

// The content key for `code` and a container's `salt`: PBKDF2-HMAC-SHA256
// over the trimmed code, kKeyIterations rounds, 32 bytes. Never fails; the
// code's length rules belong to the callers (an empty code gives a key too).
// Costly by design (tens of milliseconds).
ContentKey deriveKey(std::string_view code, std::span<const uint8_t> salt);

// The lookup token for `code`: HMAC-SHA256 of the trimmed code under
// build::kTokenKey, written as 64 lower-case hexadecimal digits. Never fails.
std::string DeriveLookupToken(std::string_view code);

// The published primitives beneath the two derivations.

// PBKDF2 (RFC 8018) with HMAC-SHA256; fills all of `out`.
void Pbkdf2HmacSha256(std::string_view password, std::span<const uint8_t> salt, int iterations,
                      std::span<uint8_t> out);

// HMAC (RFC 2104) with SHA-256.
std::array<uint8_t, 32> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message);

}  // namespace velmorin

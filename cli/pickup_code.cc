/*
 * Generates pickup codes by drawing kPickupCodeLength random bytes and mapping each byte to one
 * alphabet character.
 */
#include "cli/pickup_code.h"

#include "crypto/random_bytes.h"
#include "crypto/secure_wipe.h"

namespace velmorin::cli {

static_assert(kPickupCodeAlphabet.size() == 32, "byte mod 32 must cover the alphabet");

std::string PickupCodeFromBytes(std::span<const uint8_t> bytes) {
  std::string code;
  code.reserve(bytes.size());
  for (uint8_t b : bytes) code.push_back(kPickupCodeAlphabet[b % kPickupCodeAlphabet.size()]);
  return code;
}

Result<std::string> GeneratePickupCode() {
  std::array<uint8_t, kPickupCodeLength> bytes{};
  if (!RandomBytes(bytes).ok()) {
    return InternalError("the random source failed");
  }
  std::string code = PickupCodeFromBytes(bytes);
  // The bytes determine the code, so they are wiped before returning and only the string remains.
  SecureWipe(bytes);
  return code;
}

}  // namespace velmorin::cli

#include "cli/pickup_code.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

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
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return InternalError("the random source failed");
  }
  std::string code = PickupCodeFromBytes(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return code;
}

}  // namespace velmorin::cli

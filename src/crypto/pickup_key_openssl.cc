#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "crypto/pickup_key.h"

namespace velmorin {

namespace {

// With fixed, valid parameters OpenSSL fails here only when it cannot
// allocate; like an allocation failure elsewhere, that ends the program.
[[noreturn]] void Fatal() { std::abort(); }

}  // namespace

void Pbkdf2HmacSha256(std::string_view password, std::span<const uint8_t> salt, int iterations,
                      std::span<uint8_t> out) {
  static const uint8_t kNone = 0;
  if (PKCS5_PBKDF2_HMAC(password.empty() ? "" : password.data(), static_cast<int>(password.size()),
                        salt.empty() ? &kNone : salt.data(), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1) {
    Fatal();
  }
}

std::array<uint8_t, 32> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  static const uint8_t kNone = 0;
  std::array<uint8_t, 32> digest;
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kNone : key.data(), static_cast<int>(key.size()),
           message.empty() ? &kNone : message.data(), message.size(), digest.data(),
           &length) == nullptr ||
      length != digest.size()) {
    Fatal();
  }
  return digest;
}

}  // namespace velmorin

#include <cstdlib>

#include "crypto/bcrypt_handles.h"
#include "crypto/pickup_key.h"

namespace velmorin {

namespace {

// With fixed, valid parameters CNG fails here only when it cannot allocate
// or the system lacks SHA-256; like an allocation failure elsewhere, that
// ends the program.
[[noreturn]] void Fatal() { std::abort(); }

// CNG wants a pointer even for no bytes.
PUCHAR Bytes(std::span<const uint8_t> bytes) {
  static uint8_t none = 0;
  return bytes.empty() ? &none : const_cast<PUCHAR>(bytes.data());
}

}  // namespace

void Pbkdf2HmacSha256(std::string_view password, std::span<const uint8_t> salt, int iterations,
                      std::span<uint8_t> out) {
  BCRYPT_ALG_HANDLE hmac = HmacSha256Provider();
  const std::span<const uint8_t> secret(reinterpret_cast<const uint8_t*>(password.data()),
                                        password.size());
  if (hmac == nullptr || iterations < 1 ||
      !BCRYPT_SUCCESS(BCryptDeriveKeyPBKDF2(hmac, Bytes(secret), static_cast<ULONG>(secret.size()),
                                            Bytes(salt), static_cast<ULONG>(salt.size()),
                                            static_cast<ULONGLONG>(iterations), out.data(),
                                            static_cast<ULONG>(out.size()), 0))) {
    Fatal();
  }
}

std::array<uint8_t, 32> HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  BCRYPT_ALG_HANDLE hmac = HmacSha256Provider();
  BCRYPT_HASH_HANDLE raw = nullptr;
  if (hmac == nullptr || !BCRYPT_SUCCESS(BCryptCreateHash(hmac, &raw, nullptr, 0, Bytes(key),
                                                          static_cast<ULONG>(key.size()), 0))) {
    Fatal();
  }
  BcryptHashPtr hash(raw);
  std::array<uint8_t, 32> digest;
  if (!BCRYPT_SUCCESS(
          BCryptHashData(hash.get(), Bytes(message), static_cast<ULONG>(message.size()), 0)) ||
      !BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest.data(), digest.size(), 0))) {
    Fatal();
  }
  return digest;
}

}  // namespace velmorin

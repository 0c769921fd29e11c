#include "crypto/pickup_key.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "base/build_config.h"
#include "base/utf8.h"

namespace velmorin {

namespace {

// Unicode's White_Space property.
// With fixed, valid parameters OpenSSL fails here only when it cannot
// allocate; like an allocation failure elsewhere, that ends the program.
[[noreturn]] void Fatal() { std::abort(); }

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view TrimPickupCode(std::string_view code) {
  while (!code.empty()) {
    Utf8Step rune = DecodeUtf8At(code, 0);
    if (!rune.valid || !IsUnicodeSpace(rune.code_point)) break;
    code.remove_prefix(rune.length);
  }
  while (!code.empty()) {
    Utf8Step rune = DecodeLastUtf8(code);
    if (!rune.valid || !IsUnicodeSpace(rune.code_point)) break;
    code.remove_suffix(rune.length);
  }
  return code;
}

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

ContentKey deriveKey(std::string_view code, std::span<const uint8_t> salt) {
  ContentKey key;
  Pbkdf2HmacSha256(TrimPickupCode(code), salt, kKeyIterations, key.mutable_bytes());
  return key;
}

std::string DeriveLookupToken(std::string_view code) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view token_key = build::kTokenKey;
  const std::array<uint8_t, 32> digest =
      HmacSha256(AsBytes(token_key), AsBytes(TrimPickupCode(code)));
  std::string token;
  token.reserve(2 * digest.size());
  for (uint8_t b : digest) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0F]);
  }
  return token;
}

}  // namespace velmorin

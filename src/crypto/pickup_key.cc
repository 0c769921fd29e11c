/*
 * Trims Unicode white space from both ends of a pickup code, then derives from it either a
 * container's PBKDF2 content key or a hex lookup token keyed with the build's token key. Both
 * derivations trim the same way, so spaces around a typed code change neither value.
 */
#include "crypto/pickup_key.h"

#include "base/build_config.h"
#include "base/utf8.h"

namespace velmorin {

namespace {

std::span<const uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view TrimPickupCode(std::string_view code) {
  while (!code.empty()) {
    Utf8Step rune = DecodeUtf8At(code, 0);
    // An invalid byte stops the trimming, so that byte stays in the code.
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
    // High nibble first: byte 0xA5 becomes "a5".
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0F]);
  }
  return token;
}

}  // namespace velmorin

/*
 * Checks the pickup-code primitives against fixed outputs: PBKDF2-HMAC-SHA256 and HMAC-SHA256
 * against published vectors, then TrimPickupCode, and the lookup token and key that
 * DeriveLookupToken and deriveKey build from the trimmed code. The helpers turn strings, digests
 * and a fixed salt into the byte forms these functions take and give. Every expectation is then
 * compared whole as a lowercase hex string.
 */
#include "crypto/pickup_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorin {
namespace {

// Copies each char as one byte with no terminator, so "salt" becomes four bytes.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each byte becomes two lowercase digits, high nibble first: 0x5c gives kHex[5] and kHex[12], that
// is "5c". An empty span gives "".
std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The salt bytes 00 through 0f that DeriveKeyTest's expected values were computed with.
std::vector<uint8_t> Salt16() {
  std::vector<uint8_t> salt(16);
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(i);
  return salt;
}

// RFC 7914, section 11.
TEST(Pbkdf2HmacSha256Test, PublishedVectors) {
  struct Case {
    std::string password, salt;
    int iterations;
    std::string hex;
  };
  const Case cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // The size of `out` picks the derived length: 64 bytes print as 128 hex digits, the two
    // 64-digit halves of each expected string.
    std::vector<uint8_t> out(64);
    Pbkdf2HmacSha256(c.password, Bytes(c.salt), c.iterations, out);
    EXPECT_EQ(Hex(out), c.hex);
  }
}

// RFC 4231, test cases 1-4, 6 and 7 (case 5 truncates the output).
TEST(HmacSha256Test, PublishedVectors) {
  // Bytes 0x01 through 0x19, 25 in all.
  std::vector<uint8_t> key4;
  for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<uint8_t>(i));
  struct Case {
    std::vector<uint8_t> key, data;
    std::string hex;
  };
  // The last two keys are 131 bytes, longer than SHA-256's 64-byte block, so HmacSha256 must hash
  // the key before using it.
  const Case cases[] = {
      {std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<uint8_t>(131, 0xaa),
       Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::vector<uint8_t>(131, 0xaa),
       Bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // The trace shows the position in `cases`, not the RFC case number: positions 5 and 6 are RFC
  // cases 6 and 7.
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(++number);
    EXPECT_EQ(Hex(HmacSha256(c.key, c.data)), c.hex);
  }
}

TEST(TrimPickupCodeTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string code, trimmed;
  };
  // Trimming decodes UTF-8 from each end and stops at the first char that is not White_Space. It
  // also stops at bytes that do not decode, which are kept. Trimming from the other end still goes
  // on: a leading 0xff keeps its following space, while the trailing space is removed. A lone 0xc2
  // before a space is such an undecodable byte.
  const Case cases[] = {
      {"Kx7pQ2", "Kx7pQ2"},
      {" \t\r\n\v\fKx7pQ2 \n", "Kx7pQ2"},
      {"\u00a0Kx7pQ2\u3000", "Kx7pQ2"},
      {"\u0085\u2028Kx7pQ2\u2029", "Kx7pQ2"},
      {"\u1680\u2000\u200a\u202f\u205fKx7pQ2\u2007", "Kx7pQ2"},
      {" Kx 7p\tQ2 ", "Kx 7p\tQ2"},                  // inner white space counts
      {"\u200bKx7pQ2\ufeff", "\u200bKx7pQ2\ufeff"},  // not White_Space
      {"", ""},
      {" \n\u3000 ", ""},
      {"\xff Kx7 ", "\xff Kx7"},        // an invalid byte ends the trimming
      {" Kx7\xe2\x80", "Kx7\xe2\x80"},  // so does a cut-off sequence at the end
      {"\xc2 Kx7", "\xc2 Kx7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(TrimPickupCode(c.code), c.trimmed);
  }
}

// The token depends only on the trimmed code. It keeps case and inner spaces, so changing either
// gives a different token.
TEST(DeriveLookupTokenTest, IsHmacOfTrimmedCodeUnderTokenKeyInLowerHex) {
  // Computed independently: HMAC-SHA256(key "brindlecoves-findtag-hmac-v2", message).
  EXPECT_EQ(DeriveLookupToken(" \tABcd23\r\n"),
            "338488b836a3bce07afdff4d6f55f63fdd4603150dc062967272506a1a0dd167");
  // U+3000 at the start is trimmed like ASCII white space.
  EXPECT_EQ(DeriveLookupToken("ABcd23"), DeriveLookupToken("\u3000ABcd23"));
  // A code that trims to nothing still yields a full 64-digit token rather than failing.
  EXPECT_EQ(DeriveLookupToken("   "),
            "b749e180da709b7a1fba2e38a560dbca699d8c71c3c069bcb7e906f623d1155c");
  EXPECT_NE(DeriveLookupToken("ABcd23"), DeriveLookupToken("abcd23"));
  EXPECT_NE(DeriveLookupToken("AB cd23"), DeriveLookupToken("ABcd23"));
}

// deriveKey trims the code, then runs PBKDF2 with the given salt. The key's bytes() print as 64
// hex digits.
TEST(DeriveKeyTest, IsPbkdf2OfTrimmedCodeAndSalt) {
  const std::vector<uint8_t> salt = Salt16();
  // Computed independently: PBKDF2-HMAC-SHA256(password, salt 00..0f, 100000, 32).
  const std::string expected = "776dd70d432f882a26b0649f8c0c0630fec6679e5ef15713b60bdad455f5534f";
  EXPECT_EQ(Hex(deriveKey("ABcd23", salt).bytes()), expected);
  EXPECT_EQ(Hex(deriveKey("\t ABcd23 \u3000\n", salt).bytes()), expected);
  // A code that is only white space still derives a key.
  EXPECT_EQ(Hex(deriveKey(" ", salt).bytes()),
            "286ed0e0ec47cc953dc709da86b074849e1c1202cca4acd663df1860514934ae");

  EXPECT_NE(Hex(deriveKey("abcd23", salt).bytes()), expected);
  std::vector<uint8_t> other_salt = salt;
  // Flips the lowest bit of the last salt byte, 0x0f to 0x0e. The key must change.
  other_salt[15] ^= 1;
  EXPECT_NE(Hex(deriveKey("ABcd23", other_salt).bytes()), expected);
}

}  // namespace
}  // namespace velmorin

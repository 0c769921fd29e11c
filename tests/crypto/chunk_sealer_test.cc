/*
 * Tests ChunkSealer, which seals one chunk with AES-256-GCM under a 32-byte key and writes the
 * ciphertext followed by a kTagSize-byte tag. One-shot Seal and Open are checked against published
 * vectors. Open must fail and zero its output on any changed byte, a wrong nonce or input shorter
 * than a tag. The piecewise BeginSeal/SealPiece/FinishSeal and BeginOpen/OpenPiece/FinishOpen
 * calls must give the same bytes and tag as the one-shot form, and ChunkNonce must lay out a
 * prefix followed by an index.
 */
#include "crypto/chunk_sealer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace velmorin {
namespace {

// Reads two hex digits at a time. An odd trailing digit is ignored, "" gives an empty vector, and
// a non-hex pair makes std::stoi throw.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

ChunkSealer SealerFor(std::string_view key_hex) {
  const std::vector<uint8_t> bytes = FromHex(key_hex);
  // The hex must give exactly 32 bytes, the fixed extent of the span the key is built from.
  Result<ChunkSealer> sealer = ChunkSealer::Create(ContentKey(std::span<const uint8_t, 32>(bytes)));
  EXPECT_TRUE(sealer.ok());
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  return std::move(sealer).value();
}

Nonce NonceFrom(std::string_view hex) {
  // Starts from zeros, so hex shorter than a nonce leaves the remaining bytes at zero. The hex
  // must not give more bytes than a nonce holds.
  Nonce nonce{};
  const std::vector<uint8_t> bytes = FromHex(hex);
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

// AES-256-GCM test cases 13 and 15 from the GCM submission paper (McGrew and Viega).
TEST(ChunkSealerTest, SealsAndOpensPublishedVectors) {
  struct Case {
    std::string key, nonce, plaintext, sealed;
  };
  // Each sealed hex is the ciphertext followed by the tag. With an empty plaintext the 32 hex
  // digits are the tag alone, which shows the tag is 16 bytes.
  const Case cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ChunkSealer sealer = SealerFor(c.key);
    const std::vector<uint8_t> plaintext = FromHex(c.plaintext);
    // The output holds exactly the plaintext plus one tag.
    std::vector<uint8_t> sealed(plaintext.size() + kTagSize);
    ASSERT_TRUE(sealer.Seal(NonceFrom(c.nonce), plaintext, sealed).ok());
    EXPECT_EQ(sealed, FromHex(c.sealed));

    std::vector<uint8_t> opened(plaintext.size());
    ASSERT_TRUE(sealer.Open(NonceFrom(c.nonce), sealed, opened));
    EXPECT_EQ(opened, plaintext);
  }
}

TEST(ChunkSealerTest, RefusesTamperedOrShortInputAndWipesOutput) {
  ChunkSealer sealer = SealerFor(std::string(64, '7'));
  const Nonce nonce = NonceFrom("000102030405060708090a0b");
  const std::vector<uint8_t> plaintext(100, 0x5a);
  std::vector<uint8_t> sealed(plaintext.size() + kTagSize);
  ASSERT_TRUE(sealer.Seal(nonce, plaintext, sealed).ok());

  // Flips the first and last ciphertext bytes (0 and 99) and the first and last tag bytes (100 and
  // the final byte).
  for (size_t flip : {size_t{0}, size_t{99}, size_t{100}, sealed.size() - 1}) {
    SCOPED_TRACE(flip);
    std::vector<uint8_t> bad = sealed;
    bad[flip] ^= 0x01;
    // The output is filled with 0xEE first, so finding zeros afterwards shows Open wiped it rather
    // than never writing to it.
    std::vector<uint8_t> out(plaintext.size(), 0xEE);
    EXPECT_FALSE(sealer.Open(nonce, bad, out));
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0)) << "unauthenticated plaintext left over";
  }
  std::vector<uint8_t> out(plaintext.size());
  // The same sealed bytes under a nonce whose last byte differs by one must not open.
  EXPECT_FALSE(sealer.Open(NonceFrom("000102030405060708090a0c"), sealed, out));
  std::vector<uint8_t> none;
  // One byte short of a tag leaves no room for a tag at all, so Open must fail even into an empty
  // output.
  EXPECT_FALSE(sealer.Open(nonce, std::span<const uint8_t>(sealed).first(kTagSize - 1), none));
}

TEST(ChunkSealerTest, SealingAndOpeningInPiecesEqualsTheWholeChunk) {
  ChunkSealer sealer = SealerFor(std::string(64, 'a'));
  const Nonce nonce = NonceFrom("0a0b0c0d0e0f101112131415");
  std::vector<uint8_t> plaintext(1000);
  // i * 7 + 3 wraps modulo 256, giving a changing pattern that would show any misplaced piece.
  for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> whole(plaintext.size() + kTagSize);
  ASSERT_TRUE(sealer.Seal(nonce, plaintext, whole).ok());
  const std::span<const uint8_t> whole_tag = std::span<const uint8_t>(whole).last<kTagSize>();

  // Piece sizes that cut through GCM's 16-byte blocks, with empty pieces.
  const std::vector<std::vector<size_t>> splits = {
      {1000}, {1, 999}, {15, 0, 17, 968}, {16, 16, 16, 952}, {999, 1, 0}};
  for (const std::vector<size_t>& split : splits) {
    SCOPED_TRACE(::testing::PrintToString(split));
    // Each piece is sealed into its own offset of `sealed`, and the tag is collected separately by
    // FinishSeal.
    std::vector<uint8_t> sealed(plaintext.size());
    std::array<uint8_t, kTagSize> tag;
    ASSERT_TRUE(sealer.BeginSeal(nonce).ok());
    size_t at = 0;
    for (size_t n : split) {
      ASSERT_TRUE(sealer
                      .SealPiece(std::span<const uint8_t>(plaintext).subspan(at, n),
                                 std::span<uint8_t>(sealed).subspan(at, n))
                      .ok());
      at += n;
    }
    ASSERT_TRUE(sealer.FinishSeal(tag).ok());
    // The piecewise ciphertext must equal the first 1000 bytes of the one-shot output, and its tag
    // the one-shot output's last kTagSize bytes.
    EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), whole.begin()));
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), whole_tag.begin()));

    std::vector<uint8_t> opened(plaintext.size());
    // BeginOpen reports success as a bool, where BeginSeal returns a Status.
    ASSERT_TRUE(sealer.BeginOpen(nonce));
    at = 0;
    for (size_t n : split) {
      ASSERT_TRUE(sealer.OpenPiece(std::span<const uint8_t>(sealed).subspan(at, n),
                                   std::span<uint8_t>(opened).subspan(at, n)));
      at += n;
    }
    EXPECT_TRUE(sealer.FinishOpen(tag));
    EXPECT_EQ(opened, plaintext);

    // The same pieces under a tag with one flipped bit do not authenticate.
    tag[5] ^= 0x40;
    ASSERT_TRUE(sealer.BeginOpen(nonce));
    // OpenPiece accepts the pieces even under a bad tag. Only FinishOpen checks the tag, so
    // plaintext from the pieces is unverified until it returns true.
    EXPECT_TRUE(sealer.OpenPiece(sealed, opened));
    EXPECT_FALSE(sealer.FinishOpen(tag));
  }
}

TEST(ChunkNonceTest, IsPrefixThenBigEndianIndex) {
  const NoncePrefix prefix = {1, 2, 3, 4, 5, 6, 7, 8};
  // An 8-byte prefix, then the 4-byte index with its most significant byte first: 0x01020304 gives
  // 1, 2, 3, 4, and 0xFFFFFFFF gives four bytes of 255.
  EXPECT_EQ(ChunkNonce(prefix, 0), (Nonce{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
  EXPECT_EQ(ChunkNonce(prefix, 0x01020304), (Nonce{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(ChunkNonce(prefix, 0xFFFFFFFF), (Nonce{1, 2, 3, 4, 5, 6, 7, 8, 255, 255, 255, 255}));
}

}  // namespace
}  // namespace velmorin

#include "cli/pickup_code.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace velmorin::cli {
namespace {

TEST(PickupCodeTest, EachByteSelectsTheAlphabetCharacterAtByteMod32) {
  const std::vector<uint8_t> bytes = {0, 7, 8, 13, 14, 23, 24, 31, 32, 63, 200, 255};
  // 8 is J (no I), 13 is P (no O), 24 is 2 (no 0 or 1), 200 mod 32 = 8.
  EXPECT_EQ(PickupCodeFromBytes(bytes), "AHJPQZ29A9J9");
}

TEST(PickupCodeTest, GeneratedCodesUseTheWholeAlphabetAndNothingElse) {
  std::set<char> seen;
  std::set<std::string> codes;
  for (int i = 0; i < 400; ++i) {
    Result<std::string> code = GeneratePickupCode();
    ASSERT_TRUE(code.ok());
    ASSERT_EQ(code->size(), kPickupCodeLength);
    for (char c : *code) {
      ASSERT_NE(kPickupCodeAlphabet.find(c), std::string_view::npos) << *code;
      seen.insert(c);
    }
    codes.insert(*code);
  }
  // 4800 draws miss one of 32 characters with a probability below 1e-60.
  EXPECT_EQ(seen.size(), kPickupCodeAlphabet.size());
  EXPECT_EQ(codes.size(), 400u);
}

}  // namespace
}  // namespace velmorin::cli

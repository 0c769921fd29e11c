/*
 * Tests the UTF-8 primitives: DecodeUtf8At and DecodeLastUtf8 each return a Utf8Step of code
 * point, length and validity, AppendUtf8 encodes, CleanUtf8 repairs and filters, and IsBlank looks
 * for white space. Every invalid case decodes to U+FFFD with length 1, so a caller that steps by
 * length moves past one bad byte at a time.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace velmorin {
namespace {

TEST(Utf8Test, DecodesValidAndRejectsMalformedSequences) {
  const struct {
    std::string text;
    char32_t code_point;
    size_t length;
    bool valid;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA4x", U'\u00E4', 2, true},
      {"\xE2\x82\xAC", U'\u20AC', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4, true},
      {"\x80", U'\uFFFD', 1, false},              // lone continuation byte
      {"\xC0\xAF", U'\uFFFD', 1, false},          // overlong '/'
      {"\xE0\x80\xAF", U'\uFFFD', 1, false},      // overlong, three bytes
      {"\xED\xA0\x80", U'\uFFFD', 1, false},      // surrogate
      {"\xF4\x90\x80\x80", U'\uFFFD', 1, false},  // above U+10FFFF
      {"\xE2\x82", U'\uFFFD', 1, false},          // cut short
      {"\xE2"
       "a\xAC",
       U'\uFFFD', 1, false},  // interrupted
      {"\xFF", U'\uFFFD', 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    Utf8Step step = DecodeUtf8At(c.text, 0);
    EXPECT_EQ(step.code_point, c.code_point);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
  }
  // Decoding from the middle of a text.
  EXPECT_EQ(DecodeUtf8At("x\xC3\xA4", 1).code_point, U'\u00E4');
}

TEST(Utf8Test, DecodesTheLastCodePointOrOneInvalidByte) {
  const struct {
    std::string text;
    char32_t code_point;
    size_t length;
  } cases[] = {
      {"ab", U'b', 1},
      {"a\xC3\xA4", U'\u00E4', 2},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"a\xE2\x82", U'\uFFFD', 1},             // cut short
      {"\xC3\xA4\xA4", U'\uFFFD', 1},          // one continuation byte too many
      {"\x80\x80\x80\x80\x80", U'\uFFFD', 1},  // nothing but continuation bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // DecodeLastUtf8 works back from the end; when the trailing bytes do not form one complete
    // sequence, only the final byte is taken as invalid, as in the cut-short row.
    Utf8Step step = DecodeLastUtf8(c.text);
    EXPECT_EQ(step.code_point, c.code_point);
    EXPECT_EQ(step.length, c.length);
    // Validity is inferred from the code point, which holds here because no row decodes a real
    // U+FFFD.
    EXPECT_EQ(step.valid, c.code_point != U'\uFFFD');
  }
}

TEST(Utf8Test, EncodesEveryLengthAndRoundTrips) {
  // The list holds the code points on each side of the boundaries between 1, 2, 3 and 4 byte
  // encodings, plus U+FFFD and the highest code point.
  for (char32_t cp :
       {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string out;
    AppendUtf8(out, cp);
    Utf8Step step = DecodeUtf8At(out, 0);
    EXPECT_TRUE(step.valid) << static_cast<uint32_t>(cp);
    EXPECT_EQ(step.code_point, cp);
    // A length equal to out.size() shows that the encoder wrote no extra bytes.
    EXPECT_EQ(step.length, out.size());
  }
}

TEST(Utf8Test, CleanRepairsInvalidBytesAndDropsWhatItIsTold) {
  EXPECT_EQ(CleanUtf8("a\xC3\xA4\xFF\xED\xA0\x80"
                      "b"),
            "a\xC3\xA4\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  // A replacement character that is already in the input is valid text and passes through
  // unchanged.
  EXPECT_EQ(CleanUtf8("\xEF\xBF\xBD"), "\xEF\xBF\xBD");  // a real U+FFFD stays
  auto drop_digits = [](char32_t cp) { return cp >= U'0' && cp <= U'9'; };
  // The filter drops the valid code points it matches, but the invalid byte is still turned into
  // U+FFFD and kept.
  EXPECT_EQ(CleanUtf8("a1\xFF"
                      "2b",
                      drop_digits),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Utf8Test, BlankMeansOnlyUnicodeWhiteSpace) {
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\r\n"));
  EXPECT_TRUE(IsBlank("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));  // NBSP, ideographic space, U+2028
  EXPECT_FALSE(IsBlank(" x "));
  EXPECT_FALSE(IsBlank("\xE2\x80\x8B"));  // zero-width space is not white space
  EXPECT_FALSE(IsBlank(" \xFF"));         // an invalid byte counts as content
}

}  // namespace
}  // namespace velmorin

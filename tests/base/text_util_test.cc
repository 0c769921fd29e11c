/*
 * Tests TrimSpace, ReplaceAll, QueryEscape, ParseDecimal and ToValidUtf8 against edge cases:
 * Unicode white space beyond ASCII, broken UTF-8, a single left-to-right replacement pass, the
 * bytes a query keeps or escapes, and digit strings at and beyond the int64_t limit.
 */
#include "base/text_util.h"

#include <gtest/gtest.h>

namespace velmorin {
namespace {

TEST(TextUtilTest, TrimSpaceRemovesUnicodeWhiteSpaceButNotAByteOrderMark) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},       // U+00A0 ... U+3000
      {"\xE2\x80\x8Ax\xE2\x80\xA8", "x"},   // U+200A ... U+2028
      {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},  // BOM stays
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},   // U+200B is not white space
      {" \xFF ", "\xFF"},                   // broken UTF-8 is kept as is
      {" \xC2", "\xC2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.out);
  }
}

TEST(TextUtilTest, ReplaceAllMakesOnePassFromTheLeft) {
  EXPECT_EQ(ReplaceAll("https://h/a:8080b:8080", ":8080", ""), "https://h/ab");
  // The text left behind by a replacement is not searched again.
  EXPECT_EQ(ReplaceAll(":80:808080", ":8080", ""), ":8080");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
}

TEST(TextUtilTest, QueryEscapeKeepsUnreservedBytes) {
  const std::string token(64, 'a');
  EXPECT_EQ(QueryEscape(token + "09"), token + "09");
  // A space becomes '+', reserved and non-ASCII bytes become %XX one byte at a time, and letters,
  // digits and ~-_. stay as they are.
  EXPECT_EQ(QueryEscape("a b&c=d/é~-_."), "a+b%26c%3Dd%2F%C3%A9~-_.");
}

TEST(TextUtilTest, ParseDecimalTakesPlainDigitsThatFit) {
  EXPECT_EQ(ParseDecimal("0"), 0);
  EXPECT_EQ(ParseDecimal("007"), 7);
  EXPECT_EQ(ParseDecimal("9223372036854775807"), INT64_MAX);
  // Signs, spaces, a hex prefix, trailing text and the value one past INT64_MAX all give nullopt,
  // so only plain decimal digits that fit in int64_t parse.
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1x", "0x10", "9223372036854775808"}) {
    EXPECT_EQ(ParseDecimal(bad), std::nullopt) << bad;
  }
}

TEST(TextUtilTest, ToValidUtf8ReplacesBrokenSequences) {
  EXPECT_EQ(ToValidUtf8("ok \xC3\xA4 \xEF\xBF\xBD"), "ok \xC3\xA4 \xEF\xBF\xBD");
  EXPECT_EQ(ToValidUtf8("a\xFF"
                        "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // Each of the three bytes gets its own replacement character, not one for the whole sequence.
  EXPECT_EQ(ToValidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(ToValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
}

}  // namespace
}  // namespace velmorin

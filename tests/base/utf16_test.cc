/*
 * Tests Utf8ToUtf16 and Utf16ToUtf8 by round-tripping names from inside and beyond the basic
 * plane. Malformed UTF-8 and unpaired UTF-16 surrogates are refused with kInvalidArgument instead
 * of being replaced.
 */
#include "base/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace velmorin {
namespace {

TEST(Utf16Test, RoundTripsNamesFromEveryPlane) {
  const struct {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"plain.txt", u"plain.txt"},
      {"Gr\xC3\xBC\xC3\x9F\x65 \xC3\x84rger.txt", u"Grüße Ärger.txt"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", u"日本語"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x93\x81", u"\U0001F600\U0001F4C1"},  // surrogate pairs
      {"\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\uFFFF\U0010FFFF"},          // the edges
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    // Both directions have to succeed and match exactly, so no character may be replaced or
    // changed on the way.
    Result<std::u16string> wide = Utf8ToUtf16(c.utf8);
    ASSERT_TRUE(wide.ok()) << wide.status().ToString();
    EXPECT_EQ(*wide, c.utf16);
    Result<std::string> narrow = Utf16ToUtf8(c.utf16);
    ASSERT_TRUE(narrow.ok()) << narrow.status().ToString();
    EXPECT_EQ(*narrow, c.utf8);
  }
}

TEST(Utf16Test, RefusesWhatTheOtherSideCannotCarry) {
  for (std::string bad : {"a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF", "ok\x80"}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    Result<std::u16string> wide = Utf8ToUtf16(bad);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.status().code(), StatusCode::kInvalidArgument);
  }
  // A lone high or low surrogate, a high one followed by a plain character, and a low one before a
  // high one are all unpaired, so none of them can become UTF-8.
  for (std::u16string bad :
       {std::u16string(1, u'\xD800'), std::u16string(1, u'\xDC00'),
        std::u16string({u'a', u'\xD83D', u'b'}), std::u16string({u'\xDE00', u'\xD83D'})}) {
    Result<std::string> narrow = Utf16ToUtf8(bad);
    ASSERT_FALSE(narrow.ok());
    EXPECT_EQ(narrow.status().code(), StatusCode::kInvalidArgument);
  }
}

}  // namespace
}  // namespace velmorin

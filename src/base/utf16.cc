/*
 * Converts between UTF-8 and UTF-16 without replacing anything: the first bad sequence or unpaired
 * surrogate fails the whole call, and the error names the position where it was found. Code points
 * of U+10000 and above travel as surrogate pairs.
 */
#include "base/utf16.h"

#include "base/utf8.h"

namespace velmorin {

Result<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // A UTF-16 string never has more units than its UTF-8 source has bytes, so this reservation is
  // enough.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Step step = DecodeUtf8At(text, pos);
    if (!step.valid) {
      return InvalidArgumentError("no valid UTF-8 at byte " + std::to_string(pos));
    }
    if (step.code_point < 0x10000) {
      out += static_cast<char16_t>(step.code_point);
    } else {
      const char32_t v = step.code_point - 0x10000;
      // For U+1F600, v is 0xF600, giving 0xD83D followed by 0xDE00.
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
    pos += step.length;
  }
  return out;
}

Result<std::string> Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size(); ++pos) {
    const char16_t unit = text[pos];
    char32_t cp = unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // Only a high surrogate that is followed by a low one is accepted; a low surrogate on its
      // own fails here.
      const bool paired = unit <= 0xDBFF && pos + 1 < text.size() && text[pos + 1] >= 0xDC00 &&
                          text[pos + 1] <= 0xDFFF;
      if (!paired) {
        return InvalidArgumentError("unpaired UTF-16 surrogate at unit " + std::to_string(pos));
      }
      cp = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{text[pos + 1]} - 0xDC00);
      // Also skips the low surrogate, which has already been used.
      ++pos;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace velmorin

/*
 * Strictly decodes one UTF-8 code point from the front or the back of a string, giving U+FFFD with
 * length 1 for any bad sequence, and encodes a code point back into UTF-8. DecodeLastUtf8 finds
 * the lead byte by stepping back over continuation bytes and then reuses DecodeUtf8.
 */
#include "crypto/utf8.h"

#include <cstdint>

namespace velmorin {

Utf8Rune DecodeUtf8(std::string_view text) {
  constexpr Utf8Rune kInvalid{U'\uFFFD', 1, false};
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};

  size_t length;
  char32_t cp;
  char32_t min;
  // C0 and C1 are left out because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return kInvalid;  // continuation byte, C0/C1, F5..FF
  }
  if (text.size() < length) return kInvalid;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms fall below min: E0 80 80 decodes to 0, under 0x800. F4 90 80 80 lies above
  // U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, length, true};
}

Utf8Rune DecodeLastUtf8(std::string_view text) {
  // A sequence is at most 4 bytes long: try each possible start.
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const uint8_t b = static_cast<uint8_t>(text[text.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    Utf8Rune rune = DecodeUtf8(text.substr(text.size() - back));
    // The sequence must end exactly at the end of text. For a tail E2 82, back 2 finds lead E2,
    // DecodeUtf8 sees it truncated, and only the last byte is consumed.
    if (rune.valid && rune.length == back) return rune;
    break;
  }
  return {U'\uFFFD', 1, false};
}

void AppendUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace velmorin

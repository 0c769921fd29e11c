/*
 * Decodes and encodes UTF-8 one code point at a time. DecodeUtf8At is the base that the scanning
 * helpers build on: it rejects overlong forms, surrogates and values above U+10FFFF, and gives
 * length 1 for any bad byte. That way, callers that step by the returned length move past a bad
 * byte and resynchronize on the next one.
 */
#include "base/utf8.h"

namespace velmorin {

namespace {
// Length 1 makes every bad byte count as exactly one U+FFFD.
constexpr Utf8Step kInvalid{U'\uFFFD', 1, false};

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
}  // namespace

Utf8Step DecodeUtf8At(std::string_view text, size_t pos) {
  // The caller must make sure that pos is less than text.size().
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {lead, 1, true};
  size_t length;
  char32_t cp;
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // A sequence cut off at the end of the text is invalid, and only its lead byte is consumed.
  if (text.size() - pos < length) return kInvalid;
  for (size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[pos + i]);
    if (!IsContinuation(byte)) return kInvalid;
    // For C3 A9: cp starts at 0x03, then (0x03 << 6) | 0x29 gives U+00E9.
    cp = (cp << 6) | (byte & 0x3F);
  }
  // Overlong forms such as C0 80 decode below `min` and are rejected, along with surrogates and
  // values above U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  return {cp, length, true};
}

Utf8Step DecodeLastUtf8(std::string_view text) {
  // A sequence is at most 4 bytes long: try each possible start.
  for (size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    if (IsContinuation(static_cast<unsigned char>(text[text.size() - back]))) continue;
    Utf8Step step = DecodeUtf8At(text, text.size() - back);
    if (step.valid && step.length == back) return step;
    break;
  }
  return kInvalid;
}

// `cp` must be at most U+10FFFF, and U+00E9, for example, gives C3 A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string CleanUtf8(std::string_view text, bool (*drop)(char32_t)) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    Utf8Step step = DecodeUtf8At(text, pos);
    if (!step.valid) {
      // The replacement character is written as EF BF BD, once for each bad byte.
      AppendUtf8(out, step.code_point);
    } else if (drop == nullptr || !drop(step.code_point)) {
      // A valid sequence is copied from the input unchanged, unless `drop` rejects its code point.
      out.append(text.substr(pos, step.length));
    }
    pos += step.length;
  }
  return out;
}

bool IsUnicodeSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool IsBlank(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    Utf8Step step = DecodeUtf8At(text, pos);
    // Empty text counts as blank, and any bad byte makes it not blank.
    if (!step.valid || !IsUnicodeSpace(step.code_point)) return false;
    pos += step.length;
  }
  return true;
}

}  // namespace velmorin

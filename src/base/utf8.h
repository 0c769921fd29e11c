// Strict UTF-8 decoding and encoding, and Unicode white space, for code that
// inspects, trims or cleans text it received.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmorin {

// One decoded step of a UTF-8 text.
struct Utf8Step {
  char32_t code_point;  // U+FFFD when !valid
  size_t length;        // bytes consumed; 1 for an invalid byte
  bool valid;
};

// Decodes the code point that starts at `pos` (pos < text.size()). Overlong
// forms, surrogates, values above U+10FFFF and truncated sequences are
// invalid; such a step consumes exactly one byte.
Utf8Step DecodeUtf8At(std::string_view text, size_t pos);

// Decodes the code point that ends `text` (which must not be empty). An
// invalid ending consumes exactly its last byte.
Utf8Step DecodeLastUtf8(std::string_view text);

// Appends the UTF-8 form of `code_point` (a valid scalar value).
void AppendUtf8(std::string& out, char32_t code_point);

// `text` as valid UTF-8: every invalid byte becomes U+FFFD, and the code
// points for which `drop` answers true are left out.
std::string CleanUtf8(std::string_view text, bool (*drop)(char32_t) = nullptr);

// True for the Unicode White_Space characters (ASCII blanks, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t code_point);

// True when `text` is empty or consists only of white space. Invalid bytes
// count as content.
bool IsBlank(std::string_view text);

}  // namespace velmorin

// Strict UTF-8 decoding of one code point, shared by the pickup-code trimming
// and the metadata JSON writer.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmorin {

struct Utf8Rune {
  char32_t code_point;  // U+FFFD when !valid
  size_t length;        // bytes consumed: the sequence, or 1 for an invalid byte
  bool valid;
};

// Decodes the code point at the start of `text` (which must not be empty).
// Overlong forms, surrogates, values above U+10FFFF and truncated sequences
// are invalid; an invalid start consumes exactly one byte.
Utf8Rune DecodeUtf8(std::string_view text);

// Decodes the code point that ends `text` (which must not be empty). An
// invalid ending consumes exactly its last byte.
Utf8Rune DecodeLastUtf8(std::string_view text);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF, no surrogate).
void AppendUtf8(char32_t code_point, std::string& out);

}  // namespace velmorin

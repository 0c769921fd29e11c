// Small text helpers: white-space trimming (Unicode
// white space, as a user would see it), ASCII case-insensitive comparison,
// non-overlapping replacement, URL query escaping, UTF-8 repair and
// decimal numbers.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmorin {

// `text` without leading and trailing white space. White space is ASCII
// space, \t \n \v \f \r, U+0085, U+00A0 and the other Unicode white-space
// characters (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), each in its UTF-8 form. A byte-order mark is not white space.
std::string_view TrimSpace(std::string_view text);

// ASCII letters compared without regard to case; other bytes exactly.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);

// Replaces every occurrence of `from` (not empty) in one pass from the left;
// the replaced text is not searched again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// Escapes `value` for use as one URL query value: letters, digits and
// "-_.~" stay, a space becomes "+", every other byte becomes %XX.
std::string QueryEscape(std::string_view value);

// `bytes` as valid UTF-8: every byte that does not begin a complete, valid
// sequence becomes U+FFFD.
std::string ToValidUtf8(std::string_view bytes);

// `text` as a non-negative decimal number: ASCII digits only (no sign, no
// blanks), at most what an int64_t holds; nullopt otherwise.
std::optional<int64_t> ParseDecimal(std::string_view text);

}  // namespace velmorin

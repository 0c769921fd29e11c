/*
 * Small string helpers. Trimming and repair decode UTF-8 through the utf8 helpers, while
 * comparison, replacement, escaping and number parsing work byte by byte.
 */
#include "base/text_util.h"

#include <charconv>

#include "base/utf8.h"

namespace velmorin {

namespace {

// Only 'A' to 'Z' change, so bytes of multibyte UTF-8 sequences are compared exactly.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = 0;  // end of the last non-space rune seen
  bool seen = false;
  // `begin` is set at the first non-space rune and `end` moves past each later one, so trailing
  // space is never included.
  for (size_t i = 0; i < text.size();) {
    Utf8Step r = DecodeUtf8At(text, i);
    if (!IsUnicodeSpace(r.code_point)) {  // a broken sequence decodes as U+FFFD: not space
      if (!seen) begin = i;
      seen = true;
      end = i + r.length;
    }
    i += r.length;
  }
  // Empty or all-space text gives an empty view.
  return seen ? text.substr(begin, end - begin) : std::string_view();
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    // An empty `from` is never searched for, so the loop ends at once and the whole text is copied
    // unchanged.
    size_t hit = from.empty() ? std::string_view::npos : text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // The search goes on after the match, so "aaa" with "aa" replaced by "b" gives "ba".
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high and low halves of each byte index the table: '/' (0x2F) becomes "%2F", and a
      // UTF-8 byte 0xC3 becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string ToValidUtf8(std::string_view bytes) { return CleanUtf8(bytes); }

std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // std::from_chars would accept a leading '-', so this check is what rejects signs, blanks and
    // other non-digits.
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value above the int64_t maximum, such as "9223372036854775808", comes back as
  // result_out_of_range and gives nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace velmorin

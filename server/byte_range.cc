/*
 * Returns N from a Range value of the open-ended form "bytes=N-", trimming spaces and tabs around
 * the unit, the '=' and the number; for example " bytes = 100 - " yields 100, and every other
 * value yields nullopt.
 */
#include "server/byte_range.h"

#include <charconv>
#include <limits>

namespace velmorin::server {

namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<int64_t> OpenEndedRangeStart(std::string_view header) {
  std::string_view rest = TrimBlanks(header);
  constexpr std::string_view kUnit = "bytes";
  if (rest.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  rest = TrimBlanks(rest.substr(kUnit.size()));
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest = TrimBlanks(rest.substr(1));
  if (rest.empty() || rest.back() != '-') return std::nullopt;
  std::string_view digits = TrimBlanks(rest.substr(0, rest.size() - 1));
  if (digits.empty()) return std::nullopt;  // a suffix range "bytes=-N"
  // Only plain digits pass, so a signed value such as "bytes=-5-", which from_chars would accept,
  // is refused here.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t start = 0;
  // A number too large for int64_t makes from_chars report an error, so it yields nullopt rather
  // than a wrapped value.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // "bytes=0-" asks for the whole transfer, so it is treated as no range.
  if (start <= 0) return std::nullopt;
  return start;
}

}  // namespace velmorin::server

/*
 * Returns N from a Range value of the form "bytes=N-", trimming spaces and tabs around each part,
 * and nullopt for anything else.
 */
#include "server/http/byte_range.h"

#include "base/text_util.h"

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
  // Empty digits: a suffix range "bytes=-N".
  std::optional<int64_t> start = ParseDecimal(digits);
  // N of zero asks for the whole transfer, so it is treated as no range, as is a number
  // ParseDecimal does not accept.
  if (!start || *start <= 0) return std::nullopt;
  return start;
}

}  // namespace velmorin::server

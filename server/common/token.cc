/*
 * Checks that a token is exactly 64 lowercase hex digits, and gives a short prefix of it for logs.
 */
#include "server/common/token.h"

namespace velmorin::server {

namespace {
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

bool IsValidToken(std::string_view token) {
  if (token.size() != kTokenLength) return false;
  for (char c : token) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

std::string TokenPrefix(std::string_view token) {
  if (token.empty()) return "-";
  std::string out;
  // At most the first 8 characters are kept, so a shorter token shows whole, with any non-hex
  // character as '?'.
  for (size_t i = 0; i < token.size() && i < 8; ++i) out += IsLowerHex(token[i]) ? token[i] : '?';
  out += "…";
  return out;
}

}  // namespace velmorin::server

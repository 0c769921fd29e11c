// Lookup tokens as the server accepts them: exactly 64 lowercase hexadecimal
// digits. Only a token that passes IsValidToken is ever turned into a file
// name or a storage key, so no request can name anything else.
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace velmorin::server {

inline constexpr size_t kTokenLength = 64;

// True when `token` is exactly 64 characters of [0-9a-f].
bool IsValidToken(std::string_view token);

// The first 8 characters of `token` followed by "…", for logs; never the
// whole token. Characters outside [0-9a-f] are shown as '?'.
std::string TokenPrefix(std::string_view token);

}  // namespace velmorin::server

// Which addresses the shell hands to the system's default handlers.
//
// Only web pages and prepared e-mail messages leave the program: "http:",
// "https:" and "mailto:" addresses. Anything else (file:, custom scheme
// handlers that start other programs, ...) is refused, because addresses
// can come from outside the program (the update manifest's download page).
// Thread-safety: pure function.
#pragma once

#include <string_view>

namespace velmorin {

// True for an address with the scheme http, https or mailto (any letter
// case) and no control characters.
bool IsAllowedExternalUri(std::string_view uri);

}  // namespace velmorin

/*
 * Checks an address against a fixed list of schemes before it is handed to the system.
 */
#include "shell/common/external_uri.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace velmorin {

bool IsAllowedExternalUri(std::string_view uri) {
  if (std::any_of(uri.begin(), uri.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return false;
  }
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(uri.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  constexpr std::array<std::string_view, 3> kAllowed = {"http", "https", "mailto"};
  if (std::find(kAllowed.begin(), kAllowed.end(), scheme) == kAllowed.end()) return false;
  // A web address needs a host.
  if (scheme != "mailto" && !uri.substr(colon + 1).starts_with("//")) return false;
  return colon + 1 < uri.size();
}

}  // namespace velmorin

// The JSON text that the bridge sends to the page.
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velmorin::bridge {

// Compact JSON text of `value`. Bytes of strings that are not UTF-8 (a file
// name from a foreign file system, say) become U+FFFD instead of failing.
std::string ToJsonText(const nlohmann::ordered_json& value);
std::string ToJsonText(const nlohmann::json& value);

}  // namespace velmorin::bridge

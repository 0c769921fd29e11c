/*
 * Serialises compactly (indent -1) and replaces invalid UTF-8 instead of throwing. ordered_json
 * keeps the order in which a record's members were added.
 */
#include "bridge/json_text.h"

namespace velmorin::bridge {

std::string ToJsonText(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ToJsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace velmorin::bridge

/*
 * Produces the text exchanged with the page: a bootstrap script, and for replies, events and file
 * drops either a script to evaluate or an equivalent JSON message, plus a parser for drop notices
 * coming back.
 */
#include "shell/common/page_runtime.h"

namespace velmorin {
namespace {

std::string Dump(const nlohmann::ordered_json& value) {
  // The replace handler substitutes U+FFFD for invalid UTF-8 instead of throwing, e.g. in dropped
  // file names.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json EventArgs(const nlohmann::ordered_json& args) {
  // Listener arguments are always an array: null gives [], a single value 5 gives [5].
  return args.is_array()  ? args
         : args.is_null() ? nlohmann::ordered_json::array()
                          : nlohmann::ordered_json::array({args});
}

}  // namespace

std::string BuildPageRuntime(const std::vector<std::string>& methods) {
  nlohmann::ordered_json config = {
      {"methods", methods}, {"handler", kMessageHandlerName}, {"dropEvent", kShellFileDropEvent}};
  std::string script(PageRuntimeSource());
  // The config object is appended in parentheses, so the runtime source is completed into a call
  // that receives it.
  script += "(" + Dump(config) + ");\n";
  return script;
}

std::string ReplyScript(int64_t id, bool ok, std::string_view json) {
  std::string value(json);
  // The reply text is spliced into the script verbatim, so text that is not valid JSON is replaced
  // by an error string and the reply becomes a failure.
  if (!nlohmann::json::accept(value)) {
    value = Dump("invalid reply from the backend");
    ok = false;
  }
  // The window.__velmorin check makes the script do nothing when the runtime is not installed.
  return "window.__velmorin && window.__velmorin.reply(" + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + value + ");";
}

std::string EmitScript(std::string_view name, const nlohmann::ordered_json& args) {
  return "window.__velmorin && window.__velmorin.emit(" + Dump(std::string(name)) + ", " +
         Dump(EventArgs(args)) + ");";
}

std::string DropScript(int x, int y, const std::vector<std::string>& paths) {
  return "window.__velmorin && window.__velmorin.drop(" + std::to_string(x) + ", " +
         std::to_string(y) + ", " + Dump(nlohmann::ordered_json(paths)) + ");";
}

std::string ReplyMessage(int64_t id, bool ok, std::string_view json) {
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(json, nullptr, false);
  if (value.is_discarded()) {
    value = "invalid reply from the backend";
    ok = false;
  }
  return Dump({{"reply", {{"id", id}, {"ok", ok}, {"value", std::move(value)}}}});
}

std::string EmitMessage(std::string_view name, const nlohmann::ordered_json& args) {
  return Dump({{"emit", {{"name", std::string(name)}, {"args", EventArgs(args)}}}});
}

std::string DropMessage(int x, int y, const std::vector<std::string>& paths) {
  return Dump({{"drop", {{"x", x}, {"y", y}, {"paths", paths}}}});
}

bool ParseDropNotice(std::string_view message, int* x, int* y) {
  nlohmann::json value = nlohmann::json::parse(message, nullptr, false);
  if (!value.is_object() || !value.contains("drop")) return false;
  const nlohmann::json& drop = value["drop"];
  if (!drop.is_object()) return false;
  // Missing or non-numeric coordinates read as 0, and fractional ones are truncated toward zero,
  // e.g. 12.7 gives 12.
  auto coordinate = [&](const char* key) {
    auto it = drop.find(key);
    return it != drop.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  *x = static_cast<int>(coordinate("x"));
  *y = static_cast<int>(coordinate("y"));
  return true;
}

}  // namespace velmorin

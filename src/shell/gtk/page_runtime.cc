/*
 * Builds the JavaScript the shell runs in the page: the runtime script called with a JSON
 * configuration, and one-line calls that hand replies, events and file drops to the page-side
 * object window.__velmorin. Each call line first tests that object, so it does nothing before the
 * runtime is set up. All JSON goes through Dump.
 */
#include "shell/gtk/page_runtime.h"

namespace velmorin {
namespace {

std::string Dump(const nlohmann::ordered_json& value) {
  // Compact output with non-ASCII kept as is; the replace handler turns invalid UTF-8 into U+FFFD
  // instead of throwing, so any string can be sent.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string BuildPageRuntime(const std::vector<std::string>& methods) {
  nlohmann::ordered_json config = {
      {"methods", methods}, {"handler", kMessageHandlerName}, {"dropEvent", kShellFileDropEvent}};
  std::string script(PageRuntimeSource());
  // The configuration becomes the single argument of a call on the runtime source, giving text
  // such as ...({"methods":["open"],"handler":...});
  script += "(" + Dump(config) + ");\n";
  return script;
}

std::string ReplyScript(int64_t id, bool ok, std::string_view json) {
  std::string value(json);
  // Reply text is pasted into the script unquoted, so text that is not JSON would break the
  // script; it is replaced by an error string and the reply counts as failed.
  if (!nlohmann::json::accept(value)) {
    value = Dump("invalid reply from the backend");
    ok = false;
  }
  return "window.__velmorin && window.__velmorin.reply(" + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + value + ");";
}

std::string EmitScript(std::string_view name, const nlohmann::ordered_json& args) {
  // The page always receives a list: an array is kept, null becomes [], and any other value is
  // wrapped, e.g. 5 becomes [5].
  nlohmann::ordered_json list = args.is_array()  ? args
                                : args.is_null() ? nlohmann::ordered_json::array()
                                                 : nlohmann::ordered_json::array({args});
  return "window.__velmorin && window.__velmorin.emit(" + Dump(std::string(name)) + ", " +
         Dump(list) + ");";
}

std::string DropScript(int x, int y, const std::vector<std::string>& paths) {
  return "window.__velmorin && window.__velmorin.drop(" + std::to_string(x) + ", " +
         std::to_string(y) + ", " + Dump(nlohmann::ordered_json(paths)) + ");";
}

}  // namespace velmorin

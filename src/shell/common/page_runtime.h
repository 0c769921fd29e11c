// The script that the shell injects into the page before the page's own
// script runs (src/shell/page_runtime.js; docs/page-runtime.md describes its
// surface).
//
// It defines `window.velmorin` (the bound operations as promise-returning
// functions, event subscription and the file-drop callback) and the shell's
// entry points `window.__velmorin.reply/emit/drop`. Calls are posted as JSON
// {"id", "method", "params"} to the message handler kMessageHandlerName.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin {

inline constexpr char kMessageHandlerName[] = "velmorin";

// The name of the event through which the shell itself reports file drops to
// `velmorin.onEvent` listeners, with the arguments (x, y, paths).
inline constexpr char kShellFileDropEvent[] = "velmorin:file-drop";

// The runtime script with one function per bound operation in `methods`:
// PageRuntimeSource() called with its configuration.
std::string BuildPageRuntime(const std::vector<std::string>& methods);

// The runtime's source, src/shell/page_runtime.js, compiled in at build time:
// a function expression taking {methods, handler, dropEvent}.
std::string_view PageRuntimeSource();

// Script statements the shell evaluates in the page. `json` in ReplyScript
// must be valid JSON: the result, or a JSON string holding the error text.
std::string ReplyScript(int64_t id, bool ok, std::string_view json);
std::string EmitScript(std::string_view name, const nlohmann::ordered_json& args);
std::string DropScript(int x, int y, const std::vector<std::string>& paths);

// The same as web messages (JSON texts) for a host that answers the page
// with messages instead of scripts (WebView2): {"reply": {id, ok, value}},
// {"emit": {name, args}} and {"drop": {x, y, paths}}.
std::string ReplyMessage(int64_t id, bool ok, std::string_view json);
std::string EmitMessage(std::string_view name, const nlohmann::ordered_json& args);
std::string DropMessage(int x, int y, const std::vector<std::string>& paths);

// A drop the runtime reports to such a host, {"drop": {"x", "y"}}, with the
// files passed beside the message. False for any other message.
bool ParseDropNotice(std::string_view message, int* x, int* y);

}  // namespace velmorin

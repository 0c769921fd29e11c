#include "shell/gtk/page_runtime.h"

namespace velmorin {
namespace {

// The runtime. "__METHODS__" is replaced by a JSON array of the operation
// names. It keeps to ES2017 so that any current web view runs it.
constexpr std::string_view kRuntimeTemplate = R"JS((function () {
  'use strict';
  if (window.__velmorin) return;
  var methods = __METHODS__;
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.__HANDLER__;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  var drop = null;  // {callback, useDropTarget}
  var activeTargets = new Set();

  function call(method, params) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending.set(id, {resolve: resolve, reject: reject});
      try {
        handler.postMessage(JSON.stringify({id: id, method: method, params: params}));
      } catch (e) {
        pending.delete(id);
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  var app = {};
  methods.forEach(function (name) {
    app[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
  });
  Object.freeze(app);

  function onEvent(name, listener) {
    if (typeof listener !== 'function') throw new TypeError('listener must be a function');
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = {fn: listener};
    set.add(entry);
    return function () { set.delete(entry); };
  }

  function emit(name, args) {
    var set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry.fn.apply(null, args); } catch (e) { console.error(e); }
    });
  }

  function reply(id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) {
      p.resolve(value);
    } else {
      p.reject(new Error(typeof value === 'string' ? value : JSON.stringify(value)));
    }
  }

  // The element that declares the drop-target style property for `el` (the
  // property is inherited, so the outermost element carrying it counts).
  function dropTargetOf(el) {
    var found = null;
    for (; el && el.nodeType === 1; el = el.parentElement) {
      var value = getComputedStyle(el).getPropertyValue('--velmorin-drop-target');
      if (value.trim() === 'drop') found = el; else if (found) break;
    }
    return found;
  }

  function clearActive() {
    activeTargets.forEach(function (el) { el.classList.remove('velmorin-drop-target-active'); });
    activeTargets.clear();
  }

  // Files dragged in from other programs show up as "Files" or, from GTK
  // drag sources, as a "text/uri-list".
  function hasFiles(event) {
    var types = event.dataTransfer && event.dataTransfer.types;
    if (!types) return false;
    return Array.prototype.indexOf.call(types, 'Files') >= 0 ||
        Array.prototype.indexOf.call(types, 'text/uri-list') >= 0;
  }

  function onDragOver(event) {
    if (!drop || !drop.useDropTarget || !hasFiles(event)) return;
    var target = dropTargetOf(event.target);
    activeTargets.forEach(function (el) {
      if (el !== target) { el.classList.remove('velmorin-drop-target-active'); activeTargets.delete(el); }
    });
    if (target && !activeTargets.has(target)) {
      target.classList.add('velmorin-drop-target-active');
      activeTargets.add(target);
    }
  }
  window.addEventListener('dragenter', onDragOver, true);
  window.addEventListener('dragover', onDragOver, true);
  window.addEventListener('dragleave', function (event) {
    if (!event.relatedTarget) clearActive();
  }, true);
  window.addEventListener('drop', clearActive, true);
  window.addEventListener('dragend', clearActive, true);

  function onFileDrop(callback, useDropTarget) {
    if (typeof callback !== 'function') throw new TypeError('callback must be a function');
    drop = {callback: callback, useDropTarget: !!useDropTarget};
  }

  function offFileDrop() {
    drop = null;
    clearActive();
  }

  function dropped(x, y, paths) {
    clearActive();
    emit(__DROP_EVENT__, [x, y, paths]);
    if (!drop) return;
    if (drop.useDropTarget && !dropTargetOf(document.elementFromPoint(x, y))) return;
    try { drop.callback(x, y, paths); } catch (e) { console.error(e); }
  }

  Object.defineProperty(window, '__velmorin', {
    value: Object.freeze({reply: reply, emit: emit, drop: dropped})
  });
  Object.defineProperty(window, 'velmorin', {
    value: Object.freeze({
      app: app, onEvent: onEvent, onFileDrop: onFileDrop, offFileDrop: offFileDrop
    })
  });
})();
)JS";

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

std::string Dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string BuildPageRuntime(const std::vector<std::string>& methods) {
  std::string script(kRuntimeTemplate);
  ReplaceAll(script, "__METHODS__", Dump(nlohmann::ordered_json(methods)));
  ReplaceAll(script, "__HANDLER__", kMessageHandlerName);
  ReplaceAll(script, "__DROP_EVENT__", Dump(kShellFileDropEvent));
  return script;
}

std::string ReplyScript(int64_t id, bool ok, std::string_view json) {
  std::string value(json);
  if (!nlohmann::json::accept(value)) {
    value = Dump("invalid reply from the backend");
    ok = false;
  }
  return "window.__velmorin && window.__velmorin.reply(" + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + value + ");";
}

std::string EmitScript(std::string_view name, const nlohmann::ordered_json& args) {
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

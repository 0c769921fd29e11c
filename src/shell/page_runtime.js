// The page runtime: the script that the shell injects into the page before
// the page's own script runs (docs/page-runtime.md describes its surface).
//
// The file is one function expression. The shell calls it with
//   {methods: [operation names], handler: message handler name,
//    dropEvent: name of the shell's own file-drop event}
// (see BuildPageRuntime in gtk/page_runtime.cc); the page tests call it the
// same way with a fake message handler. It keeps to ES2017 so that any
// current web view runs it.
(function (config) {
  'use strict';
  if (window.__velmorin) return;
  var methods = config.methods;
  // WebKit's script message handler, or WebView2's web message channel,
  // whose host answers with web messages (see listenToHost below).
  var webview = window.chrome && window.chrome.webview;
  var handler = (window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers[config.handler]) || webview;
  var pending = new Map();
  var listeners = new Map();
  // Every call id carries this page load's random tag above its low 32
  // bits: a reply that the host sends after a reload for a call of the
  // page before it finds no call of this page under its id (an exact
  // integer below 2^53, as JSON numbers are for both sides).
  var LOAD_SPAN = 4294967296;  // 2^32 calls per load
  var loadTag = 1 + window.crypto.getRandomValues(new Uint32Array(1))[0] % 2097151;  // < 2^21
  var nextCall = 1;
  var drop = null;  // {callback, useDropTarget}
  var activeTargets = new Set();

  function call(method, params) {
    return new Promise(function (resolve, reject) {
      var id = loadTag * LOAD_SPAN + (nextCall++ % LOAD_SPAN);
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
    if (typeof id !== 'number' || Math.floor(id / LOAD_SPAN) !== loadTag) return;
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
    emit(config.dropEvent, [x, y, paths]);
    if (!drop) return;
    if (drop.useDropTarget && !dropTargetOf(document.elementFromPoint(x, y))) return;
    try { drop.callback(x, y, paths); } catch (e) { console.error(e); }
  }

  // WebView2: the host's replies, events and drops arrive as web messages
  // {reply: {id, ok, value}}, {emit: {name, args}}, {drop: {x, y, paths}};
  // files dropped onto the page go to the host, which alone sees their full
  // paths. The page's own drop handling is left as it is.
  function listenToHost() {
    webview.addEventListener('message', function (event) {
      var m = event.data;
      if (!m || typeof m !== 'object') return;
      if (m.reply) reply(m.reply.id, m.reply.ok, m.reply.value);
      else if (m.emit) emit(m.emit.name, m.emit.args);
      else if (m.drop) dropped(m.drop.x, m.drop.y, m.drop.paths);
    });
    if (typeof webview.postMessageWithAdditionalObjects !== 'function') return;
    window.addEventListener('drop', function (event) {
      var files = event.dataTransfer && event.dataTransfer.files;
      if (!files || files.length === 0) return;
      webview.postMessageWithAdditionalObjects(
          JSON.stringify({drop: {x: event.clientX, y: event.clientY}}), files);
    }, true);
  }
  if (webview && handler === webview) listenToHost();

  Object.defineProperty(window, '__velmorin', {
    value: Object.freeze({reply: reply, emit: emit, drop: dropped})
  });
  Object.defineProperty(window, 'velmorin', {
    value: Object.freeze({
      app: app, onEvent: onEvent, onFileDrop: onFileDrop, offFileDrop: offFileDrop
    })
  });
})

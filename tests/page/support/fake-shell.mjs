// A fake of the shell's side of the page runtime (see docs/page-runtime.md).
// The page tests inject the real runtime, src/shell/page_runtime.js, before
// the page's script; installFakeShell gives it a message handler in place of
// the web view's, records every call, and lets a test answer calls and emit
// events through window.__fake the way the shell does (window.__velmorin).
//
// installFakeShell runs inside the page (page.addInitScript), so it must not
// use anything from its module scope. It returns the runtime's configuration.
export function installFakeShell(config) {
  // Parameter count of every bound operation; all parameters are texts. The
  // bridge refuses other calls without running the operation.
  const ARITY = {
    GetAppVersion: 0,
    CheckForUpdates: 0,
    CheckServerConnection: 0,
    GetAdURL: 0,
    OpenURL: 1,
    OpenEmail: 2,
    SelectFile: 1,
    SelectFolder: 1,
    GetPathInfo: 1,
    SelectSavePath: 1,
    UploadFile: 2,
    GetDownloadInfo: 1,
    DownloadFile: 2,
    CancelTransfer: 0,
    IsTransferActive: 0,
    ConfirmQuit: 0,
  };
  const HANDLER = "velmorin";
  const DROP_EVENT = "velmorin:file-drop";

  // How an operation answers: { value }, { error } (the text the shell
  // reports), { rejectWith } (a bare rejection value, which no shell sends:
  // it tests the page's defences) or { defer: true } (the call stays pending
  // until the test settles it).
  const responses = Object.assign(
    {
      GetAppVersion: { value: "v3.1.0" },
      CheckForUpdates: {
        value: {
          update_available: false,
          current_version: "v3.1.0",
          latest_version: "v3.1.0",
          download_url: "https://www.velmorin.example/velmorin/#download",
          changelog: "",
        },
      },
      CheckServerConnection: { value: { connected: true, ssl: true, server_url: "https://transfer.velmorin.example" } },
      GetAdURL: { value: "" },
      OpenURL: { value: null },
      OpenEmail: { value: null },
      IsTransferActive: { value: false },
    },
    (config && config.responses) || {},
  );

  const calls = [];
  const pending = [];
  const dropRegistrations = [];
  // Bare rejection values by the error text that stands for them on the way
  // through the runtime.
  const bareRejections = new Map();

  function reply(id, ok, value) {
    // The shell's answer: a JSON value evaluated in the page.
    window.__velmorin.reply(id, ok, JSON.parse(JSON.stringify(value === undefined ? null : value)));
  }

  function settle(entry, spec) {
    entry.settled = true;
    if (Object.prototype.hasOwnProperty.call(spec, "error")) {
      reply(entry.id, false, spec.error);
    } else if (Object.prototype.hasOwnProperty.call(spec, "rejectWith")) {
      const token = `fake shell: bare rejection ${entry.id}`;
      bareRejections.set(token, spec.rejectWith);
      reply(entry.id, false, token);
    } else {
      reply(entry.id, true, spec.value);
    }
  }

  // The web view's message handler: what the shell receives for each call.
  function postMessage(json) {
    const { id, method: op, params: args } = JSON.parse(json);
    const call = { op, args, refused: false, time: performance.now() };
    calls.push(call);
    // Answers come asynchronously, as from the real bridge.
    if (args.length !== ARITY[op] || args.some((a) => typeof a !== "string")) {
      call.refused = true;
      setTimeout(() => reply(id, false, `${op}: wrong arguments`), 0);
      return;
    }
    const entry = { id, op, args, settled: false };
    const spec = responses[op];
    if (!spec || spec.defer) {
      pending.push(entry);
    } else {
      setTimeout(() => settle(entry, spec), 0);
    }
  }
  window.webkit = { messageHandlers: { [HANDLER]: { postMessage } } };

  // Wraps the runtime's window.velmorin as the runtime defines it: records
  // drop-callback registrations (and fails them with failFileDrop) and turns
  // the stand-ins for bare rejections back into those values. Everything
  // else is the runtime's own.
  function observe(runtime) {
    const app = {};
    for (const op of Object.keys(runtime.app)) {
      app[op] = (...args) =>
        runtime.app[op](...args).catch((err) => {
          if (err && bareRejections.has(err.message)) {
            const value = bareRejections.get(err.message);
            bareRejections.delete(err.message);
            throw value;
          }
          throw err;
        });
    }
    return Object.freeze({
      app: Object.freeze(app),
      onEvent: runtime.onEvent,
      onFileDrop(callback, useDropTarget) {
        if (config && config.failFileDrop) throw new Error("file drop not available");
        dropRegistrations.push({ useDropTarget });
        return runtime.onFileDrop(callback, useDropTarget);
      },
      offFileDrop: runtime.offFileDrop,
    });
  }
  const define = Object.defineProperty;
  Object.defineProperty = function (target, key, descriptor) {
    if (target === window && key === "velmorin") {
      Object.defineProperty = define;
      return define(target, key, Object.assign({}, descriptor, { value: observe(descriptor.value) }));
    }
    return define(target, key, descriptor);
  };

  window.__fake = {
    calls,
    dropRegistrations,
    setResponse(op, spec) {
      responses[op] = spec;
    },
    pendingOps() {
      return pending.filter((p) => !p.settled).map((p) => p.op);
    },
    // Settles the oldest (or with `newest`, the latest) pending call of `op`;
    // returns false when none is pending.
    settle(op, spec, newest) {
      const open = pending.filter((p) => p.op === op && !p.settled);
      const entry = newest ? open[open.length - 1] : open[0];
      if (!entry) return false;
      settle(entry, spec);
      return true;
    },
    // A backend event, as the shell delivers it.
    emit(name, ...args) {
      window.__velmorin.emit(name, args);
    },
    // What the shell does when files are dropped onto the window at (x, y).
    dropFiles(x, y, paths) {
      window.__velmorin.drop(x, y, paths);
    },
  };

  if (config && Object.prototype.hasOwnProperty.call(config, "navigatorLanguage")) {
    const value = config.navigatorLanguage;
    Object.defineProperty(Navigator.prototype, "language", { get: () => value, configurable: true });
    Object.defineProperty(Navigator.prototype, "languages", {
      get: () => (value ? [value] : []),
      configurable: true,
    });
  }

  return { methods: Object.keys(ARITY), handler: HANDLER, dropEvent: DROP_EVENT };
}

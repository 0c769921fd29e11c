// A fake of the page-side runtime that the shell injects before the page's
// script (see docs/page-runtime.md). It offers the same surface —
// velmorin.app.<Operation>, velmorin.onEvent, velmorin.onFileDrop,
// velmorin.offFileDrop — records every call, and lets a test answer calls and
// emit events through window.__fake.
//
// installFakeRuntime runs inside the page (page.addInitScript), so it must not
// use anything from its module scope.
export function installFakeRuntime(config) {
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

  // How an operation answers: { value }, { error } or { defer: true } (the call
  // stays pending until the test settles it).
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
  const listeners = new Map();
  let dropCallback = null;
  const dropRegistrations = [];

  function settle(entry, spec) {
    entry.settled = true;
    if (Object.prototype.hasOwnProperty.call(spec, "error")) {
      entry.reject(new Error(spec.error));
    } else if (Object.prototype.hasOwnProperty.call(spec, "rejectWith")) {
      entry.reject(spec.rejectWith);
    } else {
      entry.resolve(JSON.parse(JSON.stringify(spec.value === undefined ? null : spec.value)));
    }
  }

  function invoke(op, args) {
    const call = { op, args, refused: false, time: performance.now() };
    calls.push(call);
    if (args.length !== ARITY[op] || args.some((a) => typeof a !== "string")) {
      call.refused = true;
      return Promise.reject(new Error(`${op}: wrong arguments`));
    }
    return new Promise((resolve, reject) => {
      const entry = { op, args, resolve, reject, settled: false };
      const spec = responses[op];
      if (!spec || spec.defer) {
        pending.push(entry);
      } else {
        // Answer asynchronously, as the real bridge does.
        setTimeout(() => settle(entry, spec), 0);
      }
    });
  }

  const app = {};
  for (const op of Object.keys(ARITY)) app[op] = (...args) => invoke(op, args);

  window.velmorin = {
    app,
    onEvent(name, listener) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      const set = listeners.get(name);
      const wrapper = (...args) => listener(...args);
      set.add(wrapper);
      return () => set.delete(wrapper);
    },
    onFileDrop(callback, useDropTarget) {
      if (config && config.failFileDrop) throw new Error("file drop not available");
      dropCallback = { callback, useDropTarget };
      dropRegistrations.push({ useDropTarget });
    },
    offFileDrop() {
      dropCallback = null;
    },
  };

  function hasDropTargetStyle(x, y) {
    const target = document.elementFromPoint(x, y);
    return !!target && getComputedStyle(target).getPropertyValue("--velmorin-drop-target").trim() === "drop";
  }

  window.__fake = {
    calls,
    dropRegistrations,
    // Names of the events the page listens to, with their listener counts.
    listenerCounts() {
      const out = {};
      for (const [name, set] of listeners) out[name] = set.size;
      return out;
    },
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
    emit(name, ...args) {
      for (const listener of listeners.get(name) || []) listener(...args);
    },
    // What the shell does when files are dropped onto the window at (x, y):
    // the drop callback (honouring its drop-target filtering) and the shell's
    // own file-drop event.
    dropFiles(x, y, paths) {
      if (dropCallback && (!dropCallback.useDropTarget || hasDropTargetStyle(x, y))) {
        dropCallback.callback(x, y, paths);
      }
      window.__fake.emit("velmorin:file-drop", x, y, paths);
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
}

// The page runtime (src/shell/page_runtime.js) in a WebView2 host: calls go
// out as web messages, replies, events and drops come back as web messages,
// and files dropped onto the page go to the host beside a drop notice. Runs
// the runtime in Node against a fake `window.chrome.webview`; no browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));
const RUNTIME = readFileSync(path.resolve(here, "../../src/shell/page_runtime.js"), "utf8");

// One page load. The host's listeners stay with the host across loads (a
// reload keeps the web view): pass `host` of an earlier load to reload it.
function load(host = { listeners: [], posted: [] }) {
  const windowListeners = {};
  const hostListeners = [];
  host.listeners.push(hostListeners);
  const posted = host.posted;
  const webview = {
    postMessage: (m) => posted.push({ message: m }),
    postMessageWithAdditionalObjects: (m, files) => posted.push({ message: m, files: [...files] }),
    addEventListener: (type, fn) => type === "message" && hostListeners.push(fn),
  };
  const window = {
    chrome: { webview },
    crypto: globalThis.crypto,
    addEventListener: (type, fn) => (windowListeners[type] ||= []).push(fn),
  };
  window.window = window;
  const context = vm.createContext({
    window,
    document: { elementFromPoint: () => null },
    getComputedStyle: () => ({ getPropertyValue: () => "" }),
    console,
  });
  const runtime = vm.runInContext(RUNTIME, context);
  runtime({ methods: ["Echo"], handler: "velmorin", dropEvent: "velmorin:file-drop" });
  return {
    host,
    velmorin: window.velmorin,
    posted,
    // What the host posts reaches only the page loaded now.
    fromHost: (data) => host.listeners.at(-1).forEach((fn) => fn({ data })),
    fire: (type, event) => (windowListeners[type] || []).forEach((fn) => fn(event)),
  };
}

test("calls go out as web messages and settle with the host's replies", async () => {
  const page = load();
  const first = page.velmorin.app.Echo("ä", 2);
  const second = page.velmorin.app.Echo();
  const calls = page.posted.map((p) => JSON.parse(p.message));
  assert.deepEqual(calls.map(({ method, params }) => ({ method, params })), [
    { method: "Echo", params: ["ä", 2] },
    { method: "Echo", params: [] },
  ]);
  const [id1, id2] = calls.map((c) => c.id);
  // Integers that JSON carries exactly to the host and back.
  assert.ok(Number.isSafeInteger(id1) && id1 > 0, String(id1));
  assert.equal(id2, id1 + 1);
  page.fromHost({ reply: { id: id2, ok: false, value: "Fehler" } });
  page.fromHost({ reply: { id: id1, ok: true, value: { a: [1] } } });
  page.fromHost({ reply: { id: id1, ok: true, value: "late duplicate" } });
  assert.deepEqual(await first, { a: [1] });
  await assert.rejects(second, (e) => e.name === "Error" && e.message === "Fehler");
});

test("a reply for a call made before a reload settles no call of the reloaded page", async () => {
  const before = load();
  before.velmorin.app.Echo("old");
  before.velmorin.app.Echo("old 2");
  const oldIds = before.posted.map((p) => JSON.parse(p.message).id);
  const after = load(before.host);
  const fresh = after.velmorin.app.Echo("new");
  const freshId = JSON.parse(after.posted.at(-1).message).id;
  assert.ok(!oldIds.includes(freshId), `the new page reuses id ${freshId}`);
  // The host answers the calls of the page that is gone, then the new one.
  for (const id of oldIds) after.fromHost({ reply: { id, ok: true, value: "for the old page" } });
  after.fromHost({ reply: { id: freshId, ok: true, value: "for the new page" } });
  assert.equal(await fresh, "for the new page");
});

test("events from the host reach the page's listeners with their arguments", () => {
  const page = load();
  const seen = [];
  const off = page.velmorin.onEvent("upload-progress", (...args) => seen.push(args));
  page.fromHost({ emit: { name: "upload-progress", args: [{ percent: 5 }] } });
  page.fromHost({ emit: { name: "other", args: [1] } });
  off();
  page.fromHost({ emit: { name: "upload-progress", args: [{ percent: 6 }] } });
  assert.deepEqual(seen, [[{ percent: 5 }]]);
});

test("dropped files go to the host, whose drop reaches the page with full paths", () => {
  const page = load();
  const files = [{ name: "a.txt" }, { name: "b" }];
  page.fire("drop", { clientX: 10, clientY: 20, dataTransfer: { files, types: ["Files"] } });
  page.fire("drop", { clientX: 1, clientY: 1, dataTransfer: { files: [], types: [] } });
  assert.equal(page.posted.length, 1, "a drop without files is not reported");
  assert.deepEqual(JSON.parse(page.posted[0].message), { drop: { x: 10, y: 20 } });
  assert.deepEqual(page.posted[0].files, files);

  const drops = [];
  const events = [];
  page.velmorin.onFileDrop((x, y, paths) => drops.push([x, y, paths]), false);
  page.velmorin.onEvent("velmorin:file-drop", (...args) => events.push(args));
  page.fromHost({ drop: { x: 10, y: 20, paths: ["C:\\a.txt", "D:\\b"] } });
  assert.deepEqual(drops, [[10, 20, ["C:\\a.txt", "D:\\b"]]]);
  assert.deepEqual(events, [[10, 20, ["C:\\a.txt", "D:\\b"]]]);
});

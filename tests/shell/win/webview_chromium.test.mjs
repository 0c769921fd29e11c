// velmorin.exe under Wine with the real page in headless Chromium as its web
// view (chromium_webview.mjs beside the fake loader in bridge mode), driven
// through the page's own buttons, fields and the program's native dialogs,
// against the Linux velmorin-server on loopback. One run of the program
// (each start under Wine takes seconds), in steps that build on each other.
//
// Environment: VELMORIN_PROGRAM_EXE (the copy beside the fake loader),
// VELMORIN_SERVER_BIN (default: build/default/server/velmorin-server),
// VELMORIN_SCREENSHOT_DIR (where the page's pictures go), WINEPREFIX and
// DISPLAY (an initialised prefix, an X server without a window manager, as
// scripts/test_windows.sh makes them).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { once } from "node:events";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, existsSync } from "node:fs";
import { randomBytes } from "node:crypto";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { ChromiumWebView } from "./chromium_webview.mjs";
import { tr } from "../../page/support/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(here, "../../..");
const PROGRAM = process.env.VELMORIN_PROGRAM_EXE || "";
const SERVER_BIN =
  process.env.VELMORIN_SERVER_BIN || path.join(ROOT, "build/default/server/velmorin-server");
const SHOTS = process.env.VELMORIN_SCREENSHOT_DIR || "";
const NO_CACHE = { "Cache-Control": "no-cache, no-store, must-revalidate", Pragma: "no-cache", Expires: "0" };
const CODE_PATTERN = /^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{12}$/;
// The proxy in front of the server passes on at most this many bytes a
// second in each direction, so that the progress of a transfer moves
// through several events (one per 50 ms at most). An upload's count runs
// ahead of the wire by what the socket buffers on the way hold (on Linux's
// loopback up to about 10 MB), so the file sent is larger than that.
const RATE = 8 << 20;
const FILE_SIZE = 20 << 20;

function windowsPath(unix) {
  return `Z:${unix.replaceAll("/", "\\")}`;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function startServer(data) {
  const proc = spawn(
    SERVER_BIN,
    ["--listen", "127.0.0.1", "--port", "0", "--data", data]
      .concat(["--upload-limit", "0", "--download-limit", "0", "--miss-limit", "0"]),
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  let log = "";
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the server did not start:\n${log}`)), 15000);
    proc.stderr.setEncoding("utf8");
    proc.stderr.on("data", (chunk) => {
      log += chunk;
      const m = /listening on \S*:(\d+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.on("exit", () => reject(new Error(`the server ended at its start:\n${log}`)));
  });
  return { proc, port };
}

// A loopback proxy in front of the server at RATE. After hold(n), it passes
// on at most n more bytes of what the client of each connection sends (kept
// open ones included) and then stops; `held` settles then.
async function startPacedProxy(port) {
  const sockets = new Set();
  let releaseHeld;
  let budget = Infinity;
  let budgetSet = 0; // counts hold() calls
  const proxy = {
    held: new Promise((resolve) => (releaseHeld = resolve)),
    hold(bytes) {
      budget = bytes;
      budgetSet++;
    },
    close() {
      for (const s of sockets) s.destroy();
      proxy.server.close();
    },
  };
  // Passes `from`'s bytes to `to`, pausing `from` as long as the bytes take
  // at RATE; within the budget when `limited`.
  const pace = (from, to, limited) => {
    let passed = 0;
    let since = 0;
    from.on("data", (chunk) => {
      if (limited && since !== budgetSet) {
        since = budgetSet;
        passed = 0;
      }
      const room = limited ? budget - passed : Infinity;
      if (room <= 0) return;
      const part = chunk.subarray(0, room);
      passed += part.length;
      to.write(part);
      if (part.length === room) return releaseHeld();
      from.pause();
      setTimeout(() => from.resume(), (part.length * 1000) / RATE);
    });
  };
  proxy.server = net.createServer((client) => {
    const upstream = net.connect(port, "127.0.0.1");
    sockets.add(client).add(upstream);
    pace(client, upstream, true);
    pace(upstream, client, false);
    for (const s of [client, upstream]) {
      s.on("error", () => {});
      s.on("close", () => {
        client.destroy();
        upstream.destroy();
      });
    }
  });
  await new Promise((resolve) => proxy.server.listen(0, "127.0.0.1", resolve));
  proxy.port = proxy.server.address().port;
  return proxy;
}

function within(ms, promise, what) {
  let timer;
  const late = new Promise((_, reject) => (timer = setTimeout(() => reject(new Error(what)), ms)));
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

function xWindows(title) {
  try {
    // (Its complaints about windows that went while it looked are no news.)
    const out = execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "ignore"],
    });
    return out.split(/\s+/).filter(Boolean);
  } catch {
    return []; // xdotool answers 1 when it finds none
  }
}

// Answers the program's native file dialog titled `title` by typing `unix`'s
// Windows path into its name field (the focused window gets the keys).
async function answerDialog(title, unix) {
  const deadline = Date.now() + 30000;
  while (xWindows(title).length === 0) {
    assert.ok(Date.now() < deadline, `no dialog "${title}" appeared`);
    await sleep(100);
  }
  execFileSync("xdotool", ["key", "ctrl+a"]);
  execFileSync("xdotool", ["type", "--delay", "5", windowsPath(unix)]);
  execFileSync("xdotool", ["key", "Return"]);
}

let server;
let proxy;
let view;
let program;
let work;
let exited;
const shots = [];

async function screenshot(name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, `${name}.png`);
  await view.page.screenshot({ path: file });
  shots.push(file);
}

const page = () => view.page;
const text = (id) => page().evaluate((id) => document.getElementById(id).textContent.trim(), id);
const shown = (id) => page().locator(`#${id}`).isVisible();
const waitForView = (id) =>
  page().waitForFunction((id) => getComputedStyle(document.getElementById(id)).display !== "none", id, {
    timeout: 60000,
  });

// Every text the percentage of a progress card showed, in order, from now on.
async function watchProgress() {
  await page().evaluate(() => {
    window.__progressSeen = {};
    for (const id of ["zipProgressText", "encryptProgressText", "uploadProgressText", "downloadProgressText"]) {
      const el = document.getElementById(id);
      const seen = (window.__progressSeen[id] = [el.textContent]);
      new MutationObserver(() => seen.at(-1) !== el.textContent && seen.push(el.textContent)).observe(el, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    }
  });
}

const progressSeen = () => page().evaluate(() => window.__progressSeen);

// The percentages a card showed rise from 0 to 100 (where the card is reset
// for the next transfer, the values after it do not count), through at
// least one value between unless `jumps`.
function assertMoved(seen, id, jumps = false) {
  const all = seen[id].map((t) => Number.parseInt(t, 10));
  const values = all.slice(0, all.indexOf(100) + 1 || all.length);
  assert.equal(values[0], 0, `${id}: ${seen[id]}`);
  assert.equal(values.at(-1), 100, `${id}: ${seen[id]}`);
  assert.deepEqual(values, [...values].sort((a, b) => a - b), `${id}: ${seen[id]}`);
  if (!jumps) assert.ok(values.some((v) => v > 0 && v < 100), `${id} jumped from 0 to 100: ${seen[id]}`);
}

// Calls of `method` the page posted, and how many of them were answered.
function calls(method) {
  const ids = view.records
    .filter((r) => r.event === "page-posted")
    .map((r) => JSON.parse(r.text))
    .filter((c) => c.method === method)
    .map((c) => c.id);
  const replied = new Set(view.posted().filter((m) => m.reply).map((m) => m.reply.id));
  return { made: ids.length, answered: ids.filter((id) => replied.has(id)).length };
}

// Drops one item onto the drop area and waits until the page has looked it
// up on each of its three ways of hearing of a drop (the runtime's callback
// and event, and the program's "file-dropped"), each of which prompts anew
// with a fresh code.
async function dropItem(name, unix) {
  const before = calls("GetPathInfo").made;
  const box = await page().locator("#dropzone").boundingBox();
  await view.drop([{ name, path: windowsPath(unix) }], Math.round(box.x + 20), Math.round(box.y + 20));
  await view.waitFor("the drop's three look-ups", () => {
    const c = calls("GetPathInfo");
    return c.made === before + 3 && c.answered === c.made;
  });
  await waitForView("promptView");
}

async function sendPrepared(expectZip) {
  await waitForView("promptView");
  const code = await page().inputValue("#passphrase");
  assert.match(code, CODE_PATTERN);
  await watchProgress();
  await page().click("#actionBtn");
  await waitForView("transferView");
  assert.equal(await shown("zipStepBox"), expectZip);
  await waitForView("successView");
  assert.equal(await text("successPassphrase"), code);
  return code;
}

// The program's save dialog, which names itself in German whatever the
// page's language.
const SAVE_TITLE = "Speichern unter...";

async function receive(code, name, target, jumps = false) {
  await page().click("#btnDone");
  await waitForView("startView");
  await page().click("#showDownloadBtn");
  await waitForView("promptView");
  await page().fill("#passphrase", code);
  await watchProgress();
  await page().click("#actionBtn");
  await answerDialog(SAVE_TITLE, target);
  await page().waitForFunction(
    () =>
      document.getElementById("status").textContent !== "" &&
      getComputedStyle(document.getElementById("startView")).display !== "none",
    null,
    { timeout: 60000 },
  );
  const status = await text("status");
  assert.ok(status.includes(name), status);
  assertMoved(await progressSeen(), "downloadProgressText", jumps);
  return status;
}

before(async () => {
  assert.ok(PROGRAM && existsSync(PROGRAM), `VELMORIN_PROGRAM_EXE does not name the program: ${PROGRAM}`);
  assert.ok(existsSync(SERVER_BIN), `no velmorin-server at ${SERVER_BIN}`);
  for (const name of ["WINEPREFIX", "DISPLAY"]) assert.ok(process.env[name], `${name} is not set`);
  work = mkdtempSync(path.join(os.tmpdir(), "velmorin-webview-chromium-"));
  mkdirSync(path.join(work, "data"));
  server = await startServer(path.join(work, "data"));
  proxy = await startPacedProxy(server.port);
  view = await ChromiumWebView.start({ locale: "de-DE" });
  const env = { ...process.env, WINEDEBUG: "-all", VELMORIN_FAKE_BRIDGE: view.address };
  env.VELMORIN_SERVER = `http://127.0.0.1:${proxy.port}`;
  program = spawn("wine", [PROGRAM], { env, stdio: ["ignore", "ignore", "pipe"] });
  program.stderrText = "";
  program.stderr.setEncoding("utf8");
  program.stderr.on("data", (chunk) => (program.stderrText += chunk));
  exited = once(program, "exit");
});

after(async () => {
  if (program && program.exitCode === null) program.kill();
  if (view) await view.close();
  if (proxy) proxy.close();
  if (server) server.proc.kill();
  if (work) rmSync(work, { recursive: true, force: true });
  if (shots.length) console.log(`screenshots:\n${shots.join("\n")}`);
});

test("the page as velmorin.exe serves it, in Chromium, with the program behind its web view", async (t) => {
  const started = Date.now();

  await t.test("start: the program's resources, runtime first, and the first calls answered", async () => {
    await view.first("navigate");
    await page().waitForFunction(
      // (The page may not have come yet.)
      () => {
        const badge = document.getElementById("serverConnectionBadgeText");
        return badge !== null && badge.textContent !== "Serverprüfung...";
      },
      null,
      { timeout: 60000 },
    );
    // Every resource the page loaded came from the program's handler, with
    // its headers, and nothing else was asked for.
    const uris = view.served.map((s) => new URL(s.uri).pathname);
    const expected = ["/index.html", "/assets/style.css", "/assets/app.js", "/assets/logo.png"];
    assert.deepEqual(new Set(uris), new Set(expected));
    for (const s of view.served) {
      assert.equal(s.status, 200, s.uri);
      assert.ok(s.size > 0, s.uri);
      for (const [name, value] of Object.entries(NO_CACHE)) assert.equal(s.headers[name], value, s.uri);
    }
    const types = Object.fromEntries(view.served.map((s) => [new URL(s.uri).pathname, s.headers["Content-Type"]]));
    assert.match(types["/index.html"], /^text\/html/);
    assert.match(types["/assets/app.js"], /javascript/);
    assert.equal(types["/assets/logo.png"], "image/png");
    // The logo decoded: the browser got the program's bytes whole.
    assert.ok(await page().evaluate(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0)));
    // The program's script ran once, before any of the page's scripts.
    assert.deepEqual(await page().evaluate(() => window.__velmorinInjected), [{ index: 0, pageScripts: 0 }]);
    // The page's calls went out as web messages and came back answered.
    assert.equal(await text("appVersionBadge"), "v3.1.0");
    assert.equal(await text("serverConnectionBadgeText"), tr("de", "serverConnected"));
    assert.equal(await text("btnSelectFile"), tr("de", "btnSelectFile"));
    t.diagnostic(`start-up to a page that has its answers: ${((Date.now() - started) / 1000).toFixed(1)} s`);
    await screenshot("1-start-de");
  });

  const data = randomBytes(FILE_SIZE + 5);
  const source = path.join(work, "bericht.bin");
  writeFileSync(source, data);
  let fileCode;

  await t.test("a file chosen in the native dialog is sent; cards move; success shows the code", async () => {
    await page().click("#btnSelectFile");
    await answerDialog(tr("de", "dialogSelectFile"), source);
    await waitForView("promptView");
    assert.equal(await text("fileInfoText"), "bericht.bin (20.0 MB)");
    fileCode = await sendPrepared(false);
    const seen = await progressSeen();
    // Encrypting is faster than the events (one per 50 ms); the wire is not.
    assertMoved(seen, "encryptProgressText", true);
    assertMoved(seen, "uploadProgressText");
    await screenshot("2-sent-file");
  });

  await t.test("the file is received with its code through the native save dialog", async () => {
    const target = path.join(work, "empfangen.bin");
    await receive(fileCode, "bericht.bin", target);
    assert.ok(readFileSync(target).equals(data), "the received bytes differ from the sent ones");
    await screenshot("3-received-file");
  });

  await t.test("a wrong code is refused in the prompt, nothing is saved", async () => {
    await page().click("#showDownloadBtn");
    await waitForView("promptView");
    await page().fill("#passphrase", "ZZZZ22229999");
    await page().click("#actionBtn");
    await page().waitForFunction(
      () => !["", "Serverprüfung..."].includes(document.getElementById("status").textContent),
      null,
      { timeout: 60000 },
    );
    assert.equal(await text("status"), tr("de", "statusWrongCodeOrNotFound"));
    assert.ok(await shown("promptView"));
    assert.deepEqual(xWindows(SAVE_TITLE), []);
    await screenshot("4-wrong-code");
    await page().click("#cancelBtn");
    await waitForView("startView");
  });

  await t.test("the language switch relabels the page", async () => {
    await page().selectOption("#appLangSelect", "en");
    await page().waitForFunction(() => document.getElementById("btnSelectFile").textContent === "📄 Select File");
    for (const id of ["btnSelectFile", "btnSelectFolder", "showDownloadBtn", "droptext"]) {
      assert.equal(await text(id), tr("en", id).trim(), id);
    }
    await screenshot("5-start-en");
  });

  await t.test("a folder dropped onto the page is zipped, sent and received", async () => {
    const folder = path.join(work, "Fotos");
    mkdirSync(path.join(folder, "Urlaub"), { recursive: true });
    writeFileSync(path.join(folder, "a.txt"), "erste Datei\n");
    const inner = randomBytes(200 * 1024);
    writeFileSync(path.join(folder, "Urlaub", "b.bin"), inner);
    await dropItem("Fotos", folder);
    assert.equal(await text("fileInfoIcon"), "📁");
    const code = await sendPrepared(true);
    // A small folder: its archive is made in one step.
    assertMoved(await progressSeen(), "zipProgressText", true);
    await screenshot("6-sent-folder");
    const target = path.join(work, "Fotos-empfangen.zip");
    await receive(code, "Fotos", target, true);
    // The folder arrives as the archive that was sent, with its tree.
    const names = execFileSync("unzip", ["-Z1", target], { encoding: "utf8" }).split("\n").filter(Boolean);
    assert.deepEqual(names.sort(), ["Urlaub/", "Urlaub/b.bin", "a.txt"]);
    assert.ok(execFileSync("unzip", ["-p", target, "Urlaub/b.bin"], { maxBuffer: 1 << 20 }).equals(inner));

  });

  await t.test("a reload or a link away is cancelled by the program, and the page stays", async () => {
    await page().evaluate(() => (window.__sameDocument = true));
    const before = view.served.length;
    const cancelled = (n) => (v) => v.served.slice(before).filter((s) => s.cancelled).length === n;
    await page().evaluate(() => location.reload());
    await view.waitFor("a cancelled reload", cancelled(1));
    await page().evaluate(() => (location.href = "https://www.velmorin.example/"));
    await view.waitFor("a cancelled navigation away", cancelled(2));
    assert.deepEqual(
      view.served.slice(before).map((s) => [new URL(s.uri).host, !!s.cancelled]),
      [
        ["app.velmorin.invalid", true],
        ["www.velmorin.example", true],
      ],
    );
    assert.equal(await page().evaluate(() => window.__sameDocument), true);
    assert.equal(await page().evaluate(() => window.velmorin.app.GetAppVersion()), "v3.1.0");
  });

  await t.test("a call posted as an object, or from a frame of another document, gets no answer", async () => {
    const call = (id) => ({ id, method: "GetAppVersion", params: [] });
    await page().evaluate((c) => window.chrome.webview.postMessage(c), call(9001));
    await page().evaluate((text) => {
      const frame = document.createElement("iframe");
      frame.srcdoc = `<script>chrome.webview.postMessage(${JSON.stringify(text)})</` + "script>";
      document.body.appendChild(frame);
    }, JSON.stringify(call(9002)));
    await view.waitFor("the frame's message", (v) =>
      v.records.some((r) => r.event === "page-posted" && JSON.parse(r.text).id === 9002),
    );
    // A round trip after both: the program handles messages in order.
    assert.equal(await page().evaluate(() => window.velmorin.app.GetAppVersion()), "v3.1.0");
    const replied = view.posted().filter((m) => m.reply).map((m) => m.reply.id);
    assert.ok(!replied.includes(9001) && !replied.includes(9002), JSON.stringify(replied.slice(-3)));
  });

  await t.test("closing during an upload asks in the page, and its quit ends the program", async () => {
    const big = path.join(work, "groß 名前.bin");
    writeFileSync(big, randomBytes(4 << 20));
    proxy.hold(1 << 20);
    await dropItem("groß 名前.bin", big);
    await page().click("#actionBtn");
    await within(60000, proxy.held, "the upload never reached the proxy's hold");
    await waitForView("transferView");
    await page().waitForFunction(() => document.getElementById("uploadProgressText").textContent !== "0%");
    await screenshot("7-upload-running");
    view.send({ do: "close" });
    await waitForView("closeConfirmModal");
    assert.equal(await text("btnCloseConfirmQuit"), tr("en", "closeConfirmQuit"));
    assert.equal(program.exitCode, null, "the program ended before the answer");
    await screenshot("8-close-during-upload");
    const asked = Date.now();
    await page().click("#btnCloseConfirmQuit");
    const timer = setTimeout(() => program.kill(), 60000);
    const [code] = await exited;
    clearTimeout(timer);
    assert.equal(code, 0, program.stderrText);
    assert.ok(view.records.some((r) => r.event === "closed"), "the web view was not closed on the way out");
    t.diagnostic(`quit to exit ${((Date.now() - asked) / 1000).toFixed(1)} s`);
  });

  assert.deepEqual(view.errors, []);
  assert.deepEqual(view.undelivered, []);
});

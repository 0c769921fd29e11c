// Shared set-up of the page tests: one headless Chromium and one static
// server per test file, a fresh browser context per test with the page
// runtime (src/shell/page_runtime.js) and a fake shell behind it injected
// before the page's script, and small helpers to drive it.
import { before, after } from "node:test";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startStaticServer } from "./static-server.mjs";
import { installFakeShell } from "./fake-shell.mjs";
import { CHROMIUM_ARGS, CHROMIUM_PATH } from "./chromium.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// VELMORIN_PAGE_DIR serves another copy of the page (e.g. the built one in
// build/default/src/frontend/dist).
export const FRONTEND_DIR = process.env.VELMORIN_PAGE_DIR
  ? path.resolve(process.env.VELMORIN_PAGE_DIR)
  : path.resolve(here, "../../../src/frontend");

// The catalogue as the page script defines it, evaluated on its own.
export function loadCatalogue() {
  const source = readFileSync(path.join(FRONTEND_DIR, "assets/app.js"), "utf8");
  const begin = source.indexOf("// ---- catalogue begin ----");
  const end = source.indexOf("// ---- catalogue end ----");
  if (begin < 0 || end < begin) throw new Error("catalogue markers not found in app.js");
  return new Function(`${source.slice(begin, end)}\nreturn translations;`)();
}

export const catalogue = loadCatalogue();

// The catalogue text the page is expected to show: the language's text, else
// the German one, else the key.
export function tr(language, key) {
  const pick = (lang) => {
    const v = catalogue[lang] && catalogue[lang][key];
    return typeof v === "string" && v !== "" ? v : "";
  };
  return pick(language) || pick("de") || key;
}

const DEFAULT_VIEWPORT = { width: 640, height: 860 };

// The runtime the shell injects, as the shell calls it, over the fake shell
// configured from the page address's "fake" query parameter, so that one
// page can be reloaded with another configuration.
const RUNTIME_SOURCE = readFileSync(path.resolve(here, "../../../src/shell/page_runtime.js"), "utf8");
const FAKE_INIT_SCRIPT = `(${RUNTIME_SOURCE})((${installFakeShell})(JSON.parse(new URLSearchParams(location.search).get("fake") || "{}")));`;

// Registers the per-file browser, server and shared page; returns
// { open, withPage, env }.
export function setupBrowser() {
  const session = createSession();
  before(() => session.start());
  after(() => session.stop());
  return session;
}

// A browser, a static server and a shared page, started by start() and
// stopped by stop(); open and withPage load the page in it.
export function createSession() {
  const env = { current: null };
  async function start() {
    env.server = await startStaticServer(FRONTEND_DIR);
    env.browser = await chromium.launch({
      executablePath: CHROMIUM_PATH,
      headless: true,
      args: CHROMIUM_ARGS,
    });
    env.shared = await newPage(env, {});
  }
  async function stop() {
    if (env.browser) await env.browser.close();
    if (env.server) await env.server.close();
  }

  // Opens the page. Options: responses (initial answers of the fake, by
  // operation), navigatorLanguage (overrides navigator.language(s); null
  // reports none), viewport, failFileDrop, patchScript (code run right after
  // the catalogue); and, each of which needs a fresh
  // browser context: locale (the browser's language), clock (fake timers
  // installed before loading), scriptless (the document as parsed, without
  // running any script).
  async function open(options = {}) {
    const fresh = !!(options.locale || options.clock || options.scriptless);
    const { page, context } = fresh ? await newPage(env, options) : env.shared;
    const driver = new PageDriver(page, fresh ? context : null);
    env.current = driver;
    await page.setViewportSize(options.viewport || DEFAULT_VIEWPORT);
    const config = {
      responses: options.responses || {},
      failFileDrop: !!options.failFileDrop,
    };
    if (Object.prototype.hasOwnProperty.call(options, "navigatorLanguage")) {
      config.navigatorLanguage = options.navigatorLanguage;
    }
    if (options.patchScript) {
      // Serves app.js with extra code right after its catalogue.
      await page.route("**/assets/app.js", async (route) => {
        const response = await route.fetch();
        const marker = "// ---- catalogue end ----";
        const body = (await response.text()).replace(marker, `${marker}\n${options.patchScript}\n`);
        await route.fulfill({ response, body });
      });
    }
    try {
      await page.goto(`${env.server.url}?fake=${encodeURIComponent(JSON.stringify(config))}`);
    } finally {
      if (options.patchScript) await page.unroute("**/assets/app.js");
    }
    return driver;
  }

  // Runs `body` with a freshly loaded page. Fails when the page threw an
  // uncaught error or the bridge refused a call.
  async function withPage(options, body) {
    const driver = await open(options);
    try {
      await body(driver);
      if (options.scriptless) return;
      if (driver.errors.length) throw new Error(`page errors: ${driver.errors.join("; ")}`);
      const refused = await driver.page.evaluate(() => window.__fake.calls.filter((c) => c.refused));
      if (refused.length) throw new Error(`bridge refused: ${JSON.stringify(refused)}`);
    } finally {
      env.current = null;
      if (driver.context) await driver.context.close();
    }
  }

  return { open, withPage, env, start, stop };
}

async function newPage(env, options) {
  const context = await env.browser.newContext({
    viewport: options.viewport || DEFAULT_VIEWPORT,
    locale: options.locale || "de-DE",
    permissions: ["clipboard-read", "clipboard-write"],
    javaScriptEnabled: !options.scriptless,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  page.on("console", (msg) => {
    if (env.current && (msg.type() === "warning" || msg.type() === "error")) env.current.warnings.push(msg.text());
  });
  page.on("pageerror", (err) => env.current && env.current.errors.push(String(err)));
  page.on("request", (req) => env.current && env.current.requests.push(req.url()));
  if (options.clock) await page.clock.install();
  await page.addInitScript({ content: FAKE_INIT_SCRIPT });
  return { page, context };
}

export class PageDriver {
  constructor(page, context) {
    this.page = page;
    this.context = context;
    this.warnings = [];
    this.errors = [];
    this.requests = [];
  }

  // Arguments of every recorded call of `op`, in order.
  async calls(op) {
    return this.page.evaluate((o) => window.__fake.calls.filter((c) => c.op === o).map((c) => c.args), op);
  }

  async allCalls() {
    return this.page.evaluate(() => window.__fake.calls.map((c) => c.op));
  }

  // Waits until a call of `op` is pending, then settles the oldest one.
  async settle(op, spec) {
    await this.page.waitForFunction((o) => window.__fake.pendingOps().includes(o), op, { timeout: 5000 });
    await this.page.evaluate(([o, s]) => window.__fake.settle(o, s), [op, spec]);
  }

  answer(op, value) {
    return this.settle(op, { value });
  }

  fail(op, message) {
    return this.settle(op, { error: message });
  }

  async pending() {
    return this.page.evaluate(() => window.__fake.pendingOps());
  }

  emit(name, ...args) {
    return this.page.evaluate(([n, a]) => window.__fake.emit(n, ...a), [name, args]);
  }

  click(id) {
    return this.page.click(`#${id}`);
  }

  text(id) {
    return this.page.evaluate((i) => document.getElementById(i).textContent, id);
  }

  attr(id, name) {
    return this.page.evaluate(([i, n]) => document.getElementById(i).getAttribute(n), [id, name]);
  }

  display(id) {
    return this.page.evaluate((i) => document.getElementById(i).style.display, id);
  }

  classes(id) {
    return this.page.evaluate((i) => [...document.getElementById(i).classList], id);
  }

  status() {
    return this.text("status");
  }

  // The one visible view, or a list when the page shows more or fewer.
  async view() {
    const shown = await this.page.evaluate(() =>
      ["startView", "promptView", "successView", "transferView"].filter(
        (id) => getComputedStyle(document.getElementById(id)).display !== "none",
      ),
    );
    return shown.length === 1 ? shown[0] : shown;
  }

  // Waits for a condition on the page (a function evaluated in the page).
  waitFor(fn, arg) {
    return this.page.waitForFunction(fn, arg, { timeout: 5000 });
  }

  // Lets the page finish what the calls, answers and events so far set off:
  // returns once every task and promise the page queued before it has run
  // (two rounds, for a promise that queues a task of its own). What has not
  // happened by then was not started by them.
  async idle() {
    for (let round = 0; round < 2; ++round) {
      await this.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    }
  }

  // Waits for a page warning that starts with `prefix` (console messages
  // reach the test a moment after the page wrote them).
  async waitForWarning(prefix) {
    const end = Date.now() + 5000;
    while (!this.warnings.some((w) => w.startsWith(prefix))) {
      if (Date.now() > end) throw new Error(`no warning "${prefix}…" in:\n${this.warnings.join("\n")}`);
      await this.idle();
    }
  }

  async waitForView(view) {
    await this.page.waitForFunction(
      (v) => getComputedStyle(document.getElementById(v)).display !== "none",
      view,
      { timeout: 5000 },
    );
  }

  async waitForStatus(text) {
    await this.page.waitForFunction((t) => document.getElementById("status").textContent === t, text, {
      timeout: 5000,
    });
  }

  async setLanguage(code) {
    await this.page.selectOption("#appLangSelect", code);
  }
}

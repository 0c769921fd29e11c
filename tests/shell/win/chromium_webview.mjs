// A real browser in the place of the web view of velmorin.exe under Wine.
//
// The fake WebView2Loader.dll beside the program (fake_loader.cc, with
// VELMORIN_FAKE_BRIDGE) connects to this harness over loopback TCP; the two
// exchange JSON lines. Headless Chromium (through playwright-core) opens the
// page as the program serves it:
//   - the program's AddScriptToExecuteOnDocumentCreated scripts become init
//     scripts, after a small `window.chrome.webview` of our own;
//   - its Navigate becomes a navigation of the page; a navigation of the
//     main frame asks the program's NavigationStarting handler first, and a
//     cancelled one is answered 204, which keeps the current document;
//   - every request of the page goes to the program's WebResourceRequested
//     handler and is answered with its status, headers and body (a request
//     that no filter of the program covers, or that it leaves unanswered,
//     fails: nothing goes to the network);
//   - `chrome.webview.postMessage` and `postMessageWithAdditionalObjects`
//     reach the program's WebMessageReceived handler with the document's
//     address as the source; the files beside a message are the paths this
//     harness dropped under their names (see drop());
//   - the program's PostWebMessageAsJson reaches the page's "message"
//     listeners as a MessageEvent whose data is the parsed JSON.
import net from "node:net";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { CHROMIUM_ARGS, CHROMIUM_PATH } from "../../page/support/chromium.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// The page tests' installation of playwright-core (tests/page: npm ci).
const require = createRequire(path.resolve(here, "../../page/package.json"));
const { chromium } = require("playwright-core");

// The page's side of the web message channel; runs first in every document.
function installWebView() {
  const post = (message, files) => {
    const string = typeof message === "string";
    return window.__velmorinBridgePost({ text: string ? message : JSON.stringify(message), string, files });
  };
  class WebView extends EventTarget {
    postMessage(message) {
      post(message, []);
    }
    postMessageWithAdditionalObjects(message, objects) {
      post(message, Array.from(objects || [], (f) => f.name));
    }
  }
  const webview = new WebView();
  window.chrome = window.chrome || {};
  window.chrome.webview = webview;
  window.__velmorinBridgeDeliver = (data) => webview.dispatchEvent(new MessageEvent("message", { data }));
}

export class ChromiumWebView {
  constructor() {
    this.records = []; // every line of the loader, parsed
    this.served = []; // {uri, status, headers, size} per answered request
    this.undelivered = []; // messages of the program that found no page
    this.errors = [];
    this.dropPaths = new Map(); // file name -> path the program sees
    this.waiters = new Set();
    this.pending = new Map(); // request id -> resolve
    this.nextId = 1;
    this.chain = Promise.resolve(); // the loader's events, in order
    this.injected = 0;
  }

  // Listens on loopback and starts the browser (`locale`: its language);
  // `address` is for VELMORIN_FAKE_BRIDGE.
  static async start({ viewport = { width: 640, height: 860 }, locale = "en-US" } = {}) {
    const view = new ChromiumWebView();
    view.server = net.createServer((socket) => view.accept(socket));
    await new Promise((resolve) => view.server.listen(0, "127.0.0.1", resolve));
    view.address = `127.0.0.1:${view.server.address().port}`;
    view.browser = await chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: CHROMIUM_ARGS });
    view.context = await view.browser.newContext({ viewport, locale });
    await view.context.exposeBinding("__velmorinBridgePost", (source, m) => view.fromPage(source, m));
    await view.context.addInitScript(installWebView);
    await view.context.route("**/*", (route) => view.serve(route));
    view.page = await view.context.newPage();
    view.page.on("pageerror", (e) => view.errors.push(`page error: ${e.stack || e.message}`));
    view.page.on("console", (m) => m.type() === "error" && view.errors.push(`console: ${m.text()}`));
    return view;
  }

  async close() {
    if (this.socket) this.socket.destroy();
    this.server.close();
    if (this.browser) await this.browser.close();
  }

  accept(socket) {
    if (this.socket) return socket.destroy(); // one program at a time
    this.socket = socket;
    socket.setNoDelay(true);
    let pending = "";
    socket.setEncoding("utf8");
    socket.on("data", (chunk) => {
      pending += chunk;
      for (let end; (end = pending.indexOf("\n")) >= 0; ) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        this.onLine(JSON.parse(line));
      }
    });
    socket.on("close", () => {
      this.disconnected = true;
      for (const resolve of this.pending.values()) resolve(null);
      this.pending.clear();
      this.notify();
    });
    socket.on("error", () => {});
  }

  send(command) {
    if (this.socket && !this.disconnected) this.socket.write(`${JSON.stringify(command)}\n`);
  }

  // Sends a command that the loader answers under its id; null once the
  // program is gone.
  ask(command) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      if (!this.socket || this.disconnected) return resolve(null);
      this.pending.set(id, resolve);
      this.send({ ...command, id });
    });
  }

  onLine(record) {
    this.records.push(record);
    if ((record.event === "answer" || record.event === "navigation") && this.pending.has(record.id)) {
      this.pending.get(record.id)(record);
      this.pending.delete(record.id);
    } else if (record.event === "injected") {
      // The marker tells the test the script ran before any of the page's.
      const index = this.injected++;
      const marker =
        ";(window.__velmorinInjected = window.__velmorinInjected || [])" +
        `.push({index: ${index}, pageScripts: document.scripts.length});`;
      this.queue(() => this.page.addInitScript({ content: `${record.script}\n${marker}` }));
    } else if (record.event === "navigate") {
      // Not waited for: the navigation's requests need this chain free.
      this.queue(() => {
        this.page.goto(record.uri).catch((e) => this.errors.push(`navigation: ${e.message}`));
      });
    } else if (record.event === "posted") {
      this.queue(() =>
        this.page
          .evaluate((data) => window.__velmorinBridgeDeliver(data), record.message)
          .catch(() => this.undelivered.push(record.message)),
      );
    } else if (record.event === "error") {
      this.errors.push(`loader: ${record.what}`);
    }
    this.notify();
  }

  queue(step) {
    this.chain = this.chain.then(step).catch((e) => this.errors.push(e.message));
  }

  notify() {
    for (const w of Array.from(this.waiters)) w();
  }

  // Resolves with test(this) once it is truthy; rejects after `timeout` ms.
  waitFor(what, test, timeout = 30000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        let value;
        try {
          value = test(this);
        } catch (e) {
          value = undefined;
        }
        if (value) {
          this.waiters.delete(check);
          clearTimeout(timer);
          resolve(value);
        }
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no ${what} within ${timeout} ms; last records: ${JSON.stringify(this.records.slice(-3))}`));
      }, timeout);
      this.waiters.add(check);
      check();
    });
  }

  first(event) {
    return this.waitFor(event, (v) => v.records.find((r) => r.event === event), 60000);
  }

  // The messages the program posted to the page, in order.
  posted() {
    return this.records.filter((r) => r.event === "posted").map((r) => r.message);
  }

  fromPage(source, { text, string, files }) {
    this.send({
      do: "post",
      source: source.frame.url(),
      text,
      string,
      files: files.map((name) => this.dropPaths.get(name) ?? name),
    });
  }

  note(served) {
    this.served.push(served);
    this.notify();
  }

  async serve(route) {
    const request = route.request();
    const uri = request.url();
    if (request.isNavigationRequest() && request.frame() === this.page.mainFrame()) {
      const navigation = await this.ask({ do: "navigation", uri });
      if (!navigation || navigation.cancelled) {
        this.note({ uri, cancelled: true });
        return route.fulfill({ status: 204 });
      }
    }
    const answer = await this.ask({ do: "request", uri });
    if (!answer || !answer.filtered || !answer.answered) {
      this.note({ uri, unanswered: true });
      return route.abort("blockedbyclient");
    }
    const headers = {};
    for (const line of answer.headers.split("\r\n")) {
      const colon = line.indexOf(": ");
      if (colon > 0) headers[line.slice(0, colon)] = line.slice(colon + 2);
    }
    const body = Buffer.from(answer.body64, "base64");
    this.note({ uri, status: answer.status, headers, size: body.length });
    return route.fulfill({ status: answer.status, headers, body });
  }

  // Drops `items` ({name, path}: what the page sees, what the program gets)
  // at the page's point (x, y), as files dragged in from another program:
  // dragenter, dragover and drop on the element there.
  async drop(items, x, y) {
    for (const { name, path: p } of items) this.dropPaths.set(name, p);
    await this.page.evaluate(
      ({ names, x, y }) => {
        const data = new DataTransfer();
        for (const name of names) data.items.add(new File([""], name));
        const target = document.elementFromPoint(x, y) || document.body;
        for (const type of ["dragenter", "dragover", "drop"]) {
          target.dispatchEvent(
            new DragEvent(type, { dataTransfer: data, clientX: x, clientY: y, bubbles: true, cancelable: true }),
          );
        }
      },
      { names: items.map((i) => i.name), x, y },
    );
  }
}

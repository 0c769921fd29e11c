// The page's document as the shell serves it: head, element contract, the
// elements hidden at start, the theme and the layout rules.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { FRONTEND_DIR, setupBrowser, tr } from "./support/harness.mjs";

const { withPage, env } = setupBrowser();

test("document head and built-in state before any script runs", async () => {
  await withPage({ scriptless: true }, async (p) => {
    const head = await p.page.evaluate(() => ({
      lang: document.documentElement.getAttribute("lang"),
      charset: document.characterSet,
      viewport: document.querySelector('meta[name="viewport"]').content,
      noCache: Object.fromEntries(
        [...document.querySelectorAll("meta[http-equiv]")].map((m) => [m.httpEquiv, m.content]),
      ),
      title: document.title,
      icon: document.querySelector('link[rel="icon"]').getAttribute("href"),
      styles: [...document.querySelectorAll('link[rel="stylesheet"]')].map((l) => l.getAttribute("href")),
      scripts: [...document.querySelectorAll("script")].map((s) => [s.type, s.getAttribute("src")]),
    }));
    assert.deepEqual(head, {
      lang: "de",
      charset: "UTF-8",
      viewport: "width=device-width, initial-scale=1.0",
      noCache: { "Cache-Control": "no-cache, no-store, must-revalidate", Pragma: "no-cache", Expires: "0" },
      title: "Velmorin",
      icon: "assets/logo.png",
      styles: ["assets/style.css"],
      scripts: [["module", "assets/app.js"]],
    });

    const hidden = await p.page.evaluate(() =>
      [...document.querySelectorAll("[id]")].filter((e) => e.style.display === "none").map((e) => e.id),
    );
    assert.deepEqual(hidden.sort(), [
      "closeConfirmModal",
      "disclaimerModal",
      "downloadStepBox",
      "fileInfoBox",
      "promptView",
      "sslBadge",
      "successView",
      "transferFileInfo",
      "transferView",
      "updateBanner",
      "zipStepBox",
    ]);
    assert.equal(await p.display("serverConnectionBadge"), "inline-flex");
    assert.equal(await p.status(), "");
    assert.equal(await p.text("tooltipText"), "Bewege den Mauszeiger über ein Element für Details.");
    assert.equal(await p.text("updateBannerText"), "Neue Version verfügbar!");
    assert.equal(await p.text("appVersionBadge"), "v3.1.0");

    // Every element with a tooltip key has a German tooltip from the start.
    const missing = await p.page.evaluate(() =>
      [...document.querySelectorAll("[data-tooltip-key]")]
        .filter((e) => !e.getAttribute("data-tooltip"))
        .map((e) => e.id || e.className),
    );
    assert.deepEqual(missing, []);

    // The built-in texts are the catalogue's German ones, so a German start
    // shows no change when the script applies the language.
    const builtIn = await p.page.evaluate(() => ({
      texts: [...document.querySelectorAll("[data-i18n]")].map((e) => [e.getAttribute("data-i18n"), e.textContent]),
      tips: [...document.querySelectorAll("[data-tooltip-key]")].map((e) => [e.getAttribute("data-tooltip-key"), e.getAttribute("data-tooltip")]),
      placeholder: document.getElementById("passphrase").placeholder,
    }));
    assert.deepEqual(builtIn, {
      texts: builtIn.texts.map(([key]) => [key, tr("de", key)]),
      tips: builtIn.tips.map(([key]) => [key, tr("de", key)]),
      placeholder: tr("de", "passPlaceholder"),
    });

    // The fixed native tooltips.
    assert.equal(await p.attr("appLangSelect", "title"), "Sprache / Language");
    assert.equal(await p.attr("btnUpdateDismiss", "title"), "Ausblenden");
    assert.equal(await p.attr("btnCopyPassphrase", "title"), "Kopieren");

    const options = await p.page.evaluate(() =>
      [...document.querySelectorAll("#appLangSelect option")].map((o) => `${o.value} ${o.textContent}`),
    );
    assert.deepEqual(options, [
      "de 🇩🇪 DE",
      "en 🇬🇧 EN",
      "fr 🇫🇷 FR",
      "es 🇪🇸 ES",
      "it 🇮🇹 IT",
      "nl 🇳🇱 NL",
      "pl 🇵🇱 PL",
      "tr 🇹🇷 TR",
      "ru 🇷🇺 RU",
      "zh 🇨🇳 ZH",
    ]);

    // Built-in contents of the progress cards.
    const cards = await p.page.evaluate(() =>
      ["zip", "encrypt", "upload", "download"].map((s) => {
        const t = (id) => document.getElementById(id)?.textContent ?? null;
        return [
          t(`${s}ProgressText`),
          document.getElementById(`${s}ProgressBar`).style.width,
          t(`${s}ProgressDetails`),
          t(`${s}ProgressSpeed`),
          t(`${s}ProgressEta`),
        ];
      }),
    );
    assert.deepEqual(cards, [
      ["0%", "0%", "0 B / 0 B", null, "Restzeit: --:--"],
      ["0%", "0%", "0 B / 0 B", null, "Restzeit: --:--"],
      ["0%", "0%", "0 B / 0 B", "-- MB/s", "Restzeit: --:--"],
      ["0%", "0%", "0 B / 0 B", "-- MB/s", "Restzeit: --:--"],
    ]);
  });
});

test("elements carry the ids, classes and keys the script and style sheet rely on", async () => {
  // id → [classes it must have, data-i18n key, data-tooltip-key]
  const contract = {
    updateBanner: ["update-banner", null, null],
    btnUpdateDownload: ["btn-update-download", "updateDownloadBtn", "tipUpdateDownload"],
    btnUpdateDismiss: ["btn-update-dismiss", null, "tipUpdateDismiss"],
    appLangSelect: ["app-lang-dropdown", null, null],
    sslBadge: ["ssl-badge", null, "tipSslBadge"],
    sslBadgeText: ["", "sslActive", null],
    appVersionBadge: ["version-badge", null, "tipAppVersionBadge"],
    serverConnectionBadge: ["server-badge", null, "tipServerChecking"],
    serverConnectionBadgeText: ["", "serverChecking", null],
    dropzone: ["dropzone", null, "tipDropzone"],
    droptext: ["", "droptext", null],
    dropOr: ["drop-or", "or", null],
    btnSelectFile: ["", "btnSelectFile", "tipSelectFile"],
    btnSelectFolder: ["", "btnSelectFolder", "tipSelectFolder"],
    showDownloadBtn: ["", "showDownloadBtn", "tipShowDownload"],
    btnDisclaimer: ["btn-subtle", "btnDisclaimer", "tipDisclaimer"],
    fileInfoBox: ["file-info", null, null],
    passphrase: ["", null, "tipPassphrase"],
    actionBtn: ["", "actionBtnConfirm", "tipActionBtn"],
    cancelBtn: ["btn-secondary", "cancelBtn", "tipCancelBtn"],
    successTitle: ["", "successTitle", null],
    successSub: ["success-sub", "successSub", null],
    successPassphrase: ["success-passphrase", null, null],
    btnCopyPassphrase: ["btn-copy", "btnCopyPassphrase", "tipCopyCode"],
    btnSendEmail: ["btn-email", "btnSendEmail", "tipSendEmail"],
    expirationTitle: ["", "expirationTitle", null],
    btnDone: ["", "btnDone", "tipDone"],
    transferTitle: ["", "transferTitleUpload", null],
    transferFileInfo: ["file-info", null, null],
    btnCancelTransfer: ["btn-cancel-transfer", "btnCancelTransfer", "tipCancelTransfer"],
    tooltipBar: ["tooltip-bar", null, null],
    disclaimerModal: ["modal-overlay", null, null],
    disclaimerModalBody: ["modal-body", null, null],
    btnDisclaimerClose: ["btn-modal-close", null, "tipModalClose"],
    btnDisclaimerCloseBottom: ["btn-primary", "modalClose", "tipModalClose"],
    closeConfirmModal: ["modal-overlay", null, null],
    btnCloseConfirmX: ["btn-modal-close", null, "tipCloseConfirmContinue"],
    btnCloseConfirmContinue: ["btn-secondary", "closeConfirmContinue", "tipCloseConfirmContinue"],
    btnCloseConfirmQuit: ["btn-danger", "closeConfirmQuit", "tipCloseConfirmQuit"],
  };
  for (const step of ["zip", "encrypt", "upload", "download"]) {
    contract[`${step}StepBox`] = ["progress-step-card", null, null];
    contract[`${step}StepTitle`] = ["progress-step-title", `${step}StepTitle`, null];
    contract[`${step}ProgressText`] = ["progress-step-pct", null, null];
    contract[`${step}ProgressBar`] = ["progress-bar", null, null];
    contract[`${step}ProgressEta`] = ["progress-step-eta", null, null];
  }
  await withPage({ scriptless: true }, async (p) => {
    const actual = await p.page.evaluate((ids) => {
      const out = {};
      for (const id of ids) {
        const e = document.getElementById(id);
        out[id] = e ? [[...e.classList], e.getAttribute("data-i18n"), e.getAttribute("data-tooltip-key")] : null;
      }
      return out;
    }, Object.keys(contract));
    for (const [id, [cls, i18n, tip]] of Object.entries(contract)) {
      assert.ok(actual[id], `#${id} exists`);
      const [classes, key, tipKey] = actual[id];
      if (cls) assert.ok(classes.includes(cls), `#${id} has class ${cls} (has ${classes})`);
      assert.equal(key, i18n, `data-i18n of #${id}`);
      assert.equal(tipKey, tip, `data-tooltip-key of #${id}`);
    }

    // Nesting the script relies on: the upload cards inside their container,
    // the download card after it, the views inside the root column.
    const nesting = await p.page.evaluate(() => ({
      uploadCards: [...document.querySelectorAll("#uploadStepsContainer > .progress-step-card")].map((e) => e.id),
      afterContainer: document.getElementById("uploadStepsContainer").nextElementSibling.id,
      appChildren: [...document.getElementById("app").children].map((e) => e.id || e.className),
      bodyChildren: [...document.body.children].map((e) => e.id),
      passphrase: (() => {
        const i = document.getElementById("passphrase");
        return [i.type, i.getAttribute("autocomplete"), i.spellcheck, i.minLength];
      })(),
      logo: (() => {
        const img = document.querySelector(".header-brand img.app-header-logo");
        return [img.getAttribute("src"), img.alt];
      })(),
    }));
    assert.deepEqual(nesting.uploadCards, ["zipStepBox", "encryptStepBox", "uploadStepBox"]);
    assert.equal(nesting.afterContainer, "downloadStepBox");
    assert.deepEqual(nesting.appChildren, [
      "updateBanner",
      "header",
      "subtitle",
      "header-badges",
      "startView",
      "promptView",
      "successView",
      "transferView",
      "status",
    ]);
    assert.deepEqual(nesting.bodyChildren, ["app", "tooltipBar", "disclaimerModal", "closeConfirmModal"]);
    assert.deepEqual(nesting.passphrase, ["text", "off", false, 6]);
    assert.deepEqual(nesting.logo, ["assets/logo.png", "Logo"]);
  });
});

test("theme colours and the drop area's drop-target property", async () => {
  const palette = {
    "--bg-base": "#0f1f1a",
    "--bg-bar": "#0b1713",
    "--bg-surface": "#162b24",
    "--bg-input": "#1c362d",
    "--bg-hover": "#214036",
    "--border-color": "#294d40",
    "--border-strong": "#366554",
    "--accent-mint": "#34d399",
    "--accent-btn": "#10b981",
    "--accent-btn-hover": "#059669",
    "--accent-btn-text": "#051e16",
    "--accent-gold": "#f5c451",
    "--text-primary": "#e6f4ee",
    "--text-secondary": "#9bc0b2",
    "--text-muted": "#789f90",
    "--status-success": "#4ade80",
    "--status-warning": "#fbbf24",
    "--status-error": "#f87171",
    "--status-error-hover": "#ef4444",
  };
  await withPage({}, async (p) => {
    const actual = await p.page.evaluate((names) => {
      const cs = getComputedStyle(document.documentElement);
      return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim()]));
    }, Object.keys(palette));
    assert.deepEqual(actual, palette);
    assert.equal(
      await p.page.evaluate(() => getComputedStyle(document.body).backgroundColor),
      "rgb(15, 31, 26)",
    );

    // The property is inline and in the style sheet: it survives removing the
    // inline style.
    const drop = await p.page.evaluate(() => {
      const dz = document.getElementById("dropzone");
      const inline = dz.style.getPropertyValue("--velmorin-drop-target").trim();
      dz.style.removeProperty("--velmorin-drop-target");
      const fromSheet = getComputedStyle(dz).getPropertyValue("--velmorin-drop-target").trim();
      const look = (cls) => {
        dz.classList.add(cls);
        const cs = getComputedStyle(dz);
        const r = [cs.backgroundColor, cs.borderTopColor, cs.boxShadow];
        dz.classList.remove(cls);
        return r;
      };
      dz.style.transition = "none";
      return { inline, fromSheet, plain: look("none"), dragover: look("dragover"), shell: look("velmorin-drop-target-active") };
    });
    assert.equal(drop.inline, "drop");
    assert.equal(drop.fromSheet, "drop");
    assert.deepEqual(drop.dragover, ["rgb(28, 54, 45)", "rgb(245, 196, 81)", "rgba(52, 211, 153, 0.24) 0px 0px 16px 0px"]);
    assert.deepEqual(drop.shell, drop.dragover);
    assert.notDeepEqual(drop.plain, drop.dragover);
  });
});

test("column width, pinned tooltip bar and wrapping of long texts", async () => {
  for (const [width, column] of [
    [640, 480],
    [400, 360],
  ]) {
    await withPage({ viewport: { width, height: 700 } }, async (p) => {
      const box = await p.page.locator("#app").boundingBox();
      assert.equal(Math.round(box.width), column, `column at ${width} px`);
      assert.equal(Math.round(box.x), Math.round((width - column) / 2));
    });
  }

  await withPage({}, async (p) => {
    const longName = "Quartalsbericht_".repeat(12) + ".pdf";
    await p.emit("file-dropped", ["/home/u/" + longName]);
    await p.answer("GetPathInfo", { name: longName, size_str: "12.0 MB", is_dir: false });
    await p.waitForView("promptView");
    // The prompt focuses the code field a moment after it shows, which puts
    // that field's tooltip up: that comes first.
    await p.waitFor(() => document.activeElement === document.getElementById("passphrase"));
    // A long tooltip stays on one line and is cut.
    await p.page.evaluate(() => {
      document.getElementById("btnSelectFile").setAttribute("data-tooltip", "Sehr lang ".repeat(80));
    });
    // The real pointer is kept off the page's controls, so that no hover of
    // its own replaces the tooltip before it is measured.
    await p.page.mouse.move(1, 1);
    await p.page.evaluate(() =>
      document.getElementById("btnSelectFile").dispatchEvent(new MouseEvent("mouseenter")),
    );
    await p.waitFor(() => document.getElementById("tooltipText").textContent.startsWith("Sehr lang"));
    const m = await p.page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      const tip = document.getElementById("tooltipText");
      const cs = getComputedStyle(tip);
      const bar = document.getElementById("tooltipBar");
      const bcs = getComputedStyle(bar);
      return {
        app: r("app"),
        info: r("fileInfoBox"),
        text: r("fileInfoText"),
        docScroll: document.documentElement.scrollWidth,
        viewport: window.innerWidth,
        tipOverflow: tip.scrollWidth > tip.clientWidth,
        tipEllipsis: cs.textOverflow,
        tipHeight: tip.getBoundingClientRect().height,
        lineHeight: parseFloat(cs.lineHeight) || parseFloat(cs.fontSize) * 1.5,
        bar: bar.getBoundingClientRect(),
        barPosition: bcs.position,
        barZ: bcs.zIndex,
        innerHeight: window.innerHeight,
      };
    });
    assert.ok(m.info.right <= m.app.right + 0.5 && m.info.left >= m.app.left - 0.5, "file box stays in the column");
    assert.ok(m.text.height > 40, "the long name wraps onto several lines");
    assert.equal(m.docScroll, m.viewport, "no horizontal scrolling");
    assert.ok(m.tipOverflow, "tooltip text is cut");
    assert.equal(m.tipEllipsis, "ellipsis");
    assert.ok(m.tipHeight < m.lineHeight * 1.6, "tooltip stays on one line");
    assert.equal(m.barPosition, "fixed");
    assert.equal(m.barZ, "100");
    assert.equal(Math.round(m.bar.width), 640);
    assert.equal(Math.round(m.bar.bottom), m.innerHeight);
    assert.ok(m.bar.height >= 36);
  });
});

test("a long pickup code wraps and tall disclaimer content scrolls inside the modal", async () => {
  await withPage({ viewport: { width: 640, height: 500 } }, async (p) => {
    await p.page.evaluate(() => {
      document.getElementById("successPassphrase").textContent = "X".repeat(200);
      document.getElementById("startView").style.display = "none";
      document.getElementById("successView").style.display = "block";
      document.getElementById("disclaimerModalBody").innerHTML = "<p>Absatz</p>".repeat(80);
    });
    await p.page.evaluate(() => document.getElementById("btnDisclaimer").click());
    const m = await p.page.evaluate(() => {
      const r = (sel) => document.querySelector(sel).getBoundingClientRect();
      const body = document.getElementById("disclaimerModalBody");
      return {
        code: r("#successPassphrase"),
        frame: r(".passphrase-container"),
        app: r("#app"),
        card: r("#disclaimerModal .modal-card"),
        header: r("#disclaimerModal .modal-header"),
        footer: r("#disclaimerModal .modal-footer"),
        bodyScrolls: body.scrollHeight > body.clientHeight && getComputedStyle(body).overflowY === "auto",
        overlay: getComputedStyle(document.getElementById("disclaimerModal")),
        innerHeight: window.innerHeight,
      };
    });
    assert.ok(m.code.height > 40, "long code wraps");
    assert.ok(m.frame.right <= m.app.right + 0.5, "code frame stays in the column");
    assert.ok(m.card.height <= m.innerHeight * 0.85 + 1, "card at most 85 % of the window");
    assert.ok(m.bodyScrolls, "modal body scrolls");
    assert.ok(m.header.top >= m.card.top && m.footer.bottom <= m.card.bottom + 0.5);
    assert.ok(m.footer.bottom <= m.innerHeight, "footer stays visible");
    const overlay = await p.page.evaluate(() => {
      const cs = getComputedStyle(document.getElementById("disclaimerModal"));
      return [cs.position, cs.zIndex, cs.backgroundColor, cs.backdropFilter];
    });
    assert.deepEqual(overlay, ["fixed", "999", "rgba(9, 20, 16, 0.85)", "blur(5px)"]);
  });
});

test("the logo is a 512 × 512 RGBA PNG and the page loads nothing from outside", async () => {
  const png = readFileSync(path.join(FRONTEND_DIR, "assets/logo.png"));
  assert.equal(png.subarray(1, 4).toString("latin1"), "PNG");
  assert.equal(png.subarray(12, 16).toString("latin1"), "IHDR");
  assert.equal(png.readUInt32BE(16), 512);
  assert.equal(png.readUInt32BE(20), 512);
  assert.equal(png[24], 8, "8 bits per channel");
  assert.equal(png[25], 6, "colour type RGBA");

  await withPage({}, async (p) => {
    await p.page.waitForLoadState("networkidle");
    const outside = p.requests.filter((u) => !u.startsWith(env.server.url) && !u.startsWith("data:"));
    assert.deepEqual(outside, []);
    const logoLoaded = await p.page.evaluate(() => {
      const img = document.querySelector(".app-header-logo");
      return [img.complete, img.naturalWidth, Math.round(img.getBoundingClientRect().width)];
    });
    assert.deepEqual(logoLoaded, [true, 512, 40]);
    // The heading in the catalogue's German is applied for a German browser.
    assert.equal(await p.page.evaluate(() => document.querySelector(".subtitle-text").textContent), tr("de", "subtitle"));
  });
});

test("in the program's own web engine the tooltip bar and the badges cannot be selected and the code selects whole", () => {
  // Chromium honours both spellings of user-select; the program's WebKitGTK
  // only the prefixed one, so this is looked at in that engine.
  const probe = path.join(path.dirname(fileURLToPath(import.meta.url)), "support/webkit_styles.py");
  const queries = [
    ["tooltipBar", "#tooltipBar", "-webkit-user-select"],
    ["sslBadge", "#sslBadge", "-webkit-user-select"],
    ["versionBadge", "#appVersionBadge", "-webkit-user-select"],
    ["serverBadge", "#serverConnectionBadge", "-webkit-user-select"],
    ["code", "#successPassphrase", "-webkit-user-select"],
    ["overlayBlur", "#disclaimerModal", "backdrop-filter"],
  ];
  const out = execFileSync(
    "xvfb-run",
    ["-a", "/usr/bin/python3", probe, path.join(FRONTEND_DIR, "index.html"), JSON.stringify(queries)],
    { encoding: "utf8", timeout: 60000, stdio: ["ignore", "pipe", "pipe"] },
  );
  assert.deepEqual(JSON.parse(out), {
    tooltipBar: "none",
    sslBadge: "none",
    versionBadge: "none",
    serverBadge: "none",
    code: "all",
    overlayBlur: "blur(5px)",
  });
});

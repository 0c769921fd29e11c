// Status displays: progress cards, server and TLS badges, version badge and
// update banner, tooltip bar, both modals and the Escape key.
import { test } from "node:test";
import assert from "node:assert/strict";
import { setupBrowser, tr } from "./support/harness.mjs";

const { withPage } = setupBrowser();

const PRODUCT_PAGE = "https://www.velmorin.example/velmorin/#download";

function fill(template, values) {
  return template.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? values[name] : whole));
}

function card(p, step) {
  return p.page.evaluate((s) => {
    const t = (id) => document.getElementById(id)?.textContent ?? null;
    return {
      classes: [...document.getElementById(`${s}StepBox`).classList].filter((c) => c !== "progress-step-card"),
      title: t(`${s}StepTitle`),
      pct: t(`${s}ProgressText`),
      width: document.getElementById(`${s}ProgressBar`).style.width,
      details: t(`${s}ProgressDetails`),
      speed: t(`${s}ProgressSpeed`),
      eta: t(`${s}ProgressEta`),
    };
  }, step);
}

test("progress events fill their own card, clamped, with the localised remaining time", async () => {
  const full = { step: "upload", current: 5, total: 10, current_str: "5 B", total_str: "10 B", speed_str: "3.0 MB/s", eta_str: "00:07" };
  // [event, payload, expected fields of that card]
  const cases = [
    ["upload-progress", { ...full, percentage: 50 }, { classes: ["active"], pct: "50%", width: "50%", details: "5 B / 10 B", speed: "3.0 MB/s", eta: "Time left: 00:07" }],
    ["upload-progress", { ...full, percentage: 150, eta_str: "Fertig" }, { classes: ["done"], pct: "100%", width: "100%", eta: "Time left: Done", title: "✓ " + tr("en", "uploadStepTitle") }],
    ["upload-progress", { ...full, percentage: -5 }, { classes: ["active"], pct: "0%", width: "0%", title: "✓ " + tr("en", "uploadStepTitle") }],
    ["download-progress", { percentage: 20 }, { classes: ["active"], pct: "20%", details: " / ", speed: "", eta: "Time left: --:--" }],
    ["download-progress", { current_str: "1 B", total_str: "?", eta_str: "" }, { classes: ["active"], pct: "0%", details: "1 B / ?", eta: "Time left: --:--" }],
    ["zip-progress", { percentage: 100, current_str: "1.0 KB", total_str: "1.0 KB", speed_str: "", eta_str: "Fertig" }, { classes: ["done"], pct: "100%", speed: null, title: "✓ " + tr("en", "zipStepTitle") }],
    ["encrypt-progress", { percentage: 99, eta_str: "01:02:05" }, { classes: ["active"], pct: "99%", eta: "Time left: 01:02:05", title: tr("en", "encryptStepTitle") }],
  ];
  await withPage({}, async (p) => {
    await p.setLanguage("en");
    for (const [event, payload, want] of cases) {
      await p.emit(event, payload);
      const got = await card(p, event.replace("-progress", ""));
      for (const [field, value] of Object.entries(want)) {
        assert.deepEqual(got[field], value, `${event} ${JSON.stringify(payload)}: ${field}`);
      }
    }
    // An event without payload changes nothing.
    const before = await card(p, "encrypt");
    await p.emit("encrypt-progress");
    await p.emit("encrypt-progress", null);
    assert.deepEqual(await card(p, "encrypt"), before);
    // The other cards were not touched by the encrypt events.
    assert.equal((await card(p, "zip")).pct, "100%");
  });
  assert.equal(tr("en", "etaPrefix"), "Time left: ");
});

test("a new transfer view resets the cards; the download card starts active", async () => {
  await withPage({}, async (p) => {
    await p.emit("upload-progress", { percentage: 100, current_str: "9 B", total_str: "9 B", speed_str: "1.0 MB/s", eta_str: "Fertig" });
    await p.emit("zip-progress", { percentage: 40 });
    await p.click("showDownloadBtn");
    const empty = {
      classes: [],
      title: tr("de", "uploadStepTitle"),
      pct: "0%",
      width: "0%",
      details: "0 B / 0 B",
      speed: "-- MB/s",
      eta: tr("de", "etaPrefix") + "--:--",
    };
    assert.deepEqual(await card(p, "upload"), empty);
    assert.deepEqual((await card(p, "zip")).classes, []);

    await p.page.fill("#passphrase", "ABCDEF");
    await p.click("actionBtn");
    await p.answer("GetDownloadInfo", { filename: "a.txt", size_str: "1 B", is_dir: false });
    await p.emit("download-progress", { percentage: 100, eta_str: "Fertig" });
    assert.deepEqual((await card(p, "download")).classes, ["done"]);
    await p.answer("SelectSavePath", "/tmp/a.txt");
    await p.waitForView("transferView");
    assert.deepEqual(await card(p, "download"), {
      ...empty,
      classes: ["active"],
      title: tr("de", "downloadStepTitle"),
    });
  });
});

test("server badge: checking at start, one check at a time, failure keeps the TLS badge", async () => {
  await withPage({ responses: { CheckServerConnection: { defer: true } } }, async (p) => {
    const badge = () =>
      p.page.evaluate(() => {
        const b = document.getElementById("serverConnectionBadge");
        const t = document.getElementById("serverConnectionBadgeText");
        return [b.className, t.textContent, t.getAttribute("data-i18n"), b.getAttribute("data-tooltip-key"), b.getAttribute("data-tooltip"), document.getElementById("sslBadge").style.display];
      });
    const state = (name, tip, ssl) => [
      name === "checking" ? "server-badge" : `server-badge ${name}`,
      tr("de", `server${name[0].toUpperCase()}${name.slice(1)}`),
      `server${name[0].toUpperCase()}${name.slice(1)}`,
      tip,
      tr("de", tip),
      ssl,
    ];

    assert.deepEqual(await badge(), state("checking", "tipServerChecking", "none"));
    await p.click("serverConnectionBadge");
    assert.equal((await p.calls("CheckServerConnection")).length, 1, "no second check while one runs");

    await p.answer("CheckServerConnection", { connected: true, ssl: true, server_url: "https://x" });
    await p.waitFor(() => document.getElementById("serverConnectionBadge").classList.contains("connected"));
    assert.deepEqual(await badge(), state("connected", "tipServerConnected", "inline-flex"));

    await p.click("serverConnectionBadge");
    assert.deepEqual(await badge(), state("checking", "tipServerChecking", "inline-flex"));
    await p.fail("CheckServerConnection", "network down");
    await p.waitFor(() => document.getElementById("serverConnectionBadge").classList.contains("disconnected"));
    assert.deepEqual(await badge(), state("disconnected", "tipServerDisconnected", "inline-flex"));
    assert.ok(p.warnings.some((w) => w.startsWith("Verbindungsprüfung zum Server fehlgeschlagen:")), p.warnings.join("\n"));

    for (const [answer, cls, ssl] of [
      [{ connected: true, ssl: false }, "server-badge connected", "none"],
      [{ connected: false, ssl: true }, "server-badge disconnected", "inline-flex"],
      [null, "server-badge disconnected", "none"],
    ]) {
      await p.click("serverConnectionBadge");
      await p.answer("CheckServerConnection", answer);
      await p.waitFor((c) => document.getElementById("serverConnectionBadge").className === c, cls);
      assert.equal((await badge())[5], ssl, JSON.stringify(answer));
    }
  });
});

test("version badge and update banner", async () => {
  const update = (url) => ({
    update_available: true,
    current_version: "v3.1.0",
    latest_version: "v3.2.0",
    download_url: url,
    changelog: "",
  });

  // An available update without an address opens the product page; the badge
  // opens the product page whatever the record says.
  await withPage({ responses: { GetAppVersion: { value: "v3.1.0-test" }, CheckForUpdates: { value: update("") } } }, async (p) => {
    await p.waitFor(() => document.getElementById("updateBanner").style.display === "flex");
    assert.equal(await p.text("appVersionBadge"), "v3.1.0-test");
    assert.equal(await p.text("updateBannerText"), fill(tr("de", "updateBannerText"), { version: "v3.2.0" }));
    assert.equal(await p.text("btnUpdateDownload"), tr("de", "updateDownloadBtn"));
    assert.ok((await p.classes("appVersionBadge")).includes("outdated"));
    assert.equal(await p.attr("appVersionBadge", "data-tooltip-key"), null);
    assert.equal(await p.attr("appVersionBadge", "data-tooltip"), fill(tr("de", "tipUpdateAvailableBadge"), { version: "v3.2.0" }));
    await p.click("btnUpdateDownload");
    await p.click("appVersionBadge");
    assert.deepEqual(await p.calls("OpenURL"), [[PRODUCT_PAGE], [PRODUCT_PAGE]]);

    // Dismissed, then shown again by a language change, in the new language.
    await p.click("btnUpdateDismiss");
    assert.equal(await p.display("updateBanner"), "none");
    await p.setLanguage("fr");
    assert.equal(await p.display("updateBanner"), "flex");
    assert.equal(await p.text("updateBannerText"), fill(tr("fr", "updateBannerText"), { version: "v3.2.0" }));
    assert.equal(await p.text("btnUpdateDownload"), tr("fr", "updateDownloadBtn"));
    assert.equal(await p.attr("appVersionBadge", "data-tooltip"), fill(tr("fr", "tipUpdateAvailableBadge"), { version: "v3.2.0" }));
    assert.equal(await p.text("appVersionBadge"), "v3.1.0-test", "the version text stays");
  });

  await withPage({ responses: { CheckForUpdates: { value: update("https://www.velmorin.example/velmorin/v3.2.0") } } }, async (p) => {
    await p.waitFor(() => document.getElementById("updateBanner").style.display === "flex");
    await p.click("btnUpdateDownload");
    await p.click("appVersionBadge");
    assert.deepEqual(await p.calls("OpenURL"), [["https://www.velmorin.example/velmorin/v3.2.0"], [PRODUCT_PAGE]]);
  });

  // Up to date: no banner, the up-to-date tooltip survives a language change.
  await withPage({}, async (p) => {
    await p.waitFor(() => window.__fake.calls.some((c) => c.op === "CheckForUpdates"));
    await p.waitFor((t) => document.getElementById("appVersionBadge").getAttribute("data-tooltip") === t, tr("de", "tipAppVersionUpToDate"));
    await p.setLanguage("en");
    assert.equal(await p.attr("appVersionBadge", "data-tooltip"), tr("en", "tipAppVersionUpToDate"));
    assert.equal(await p.display("updateBanner"), "none");
    assert.ok(!(await p.classes("appVersionBadge")).includes("outdated"));
  });

  // A failing version call: built-in text kept, no update check, a warning.
  await withPage({ responses: { GetAppVersion: { error: "bridge gone" } } }, async (p) => {
    await p.waitFor(() => window.__fake.calls.some((c) => c.op === "GetAppVersion"));
    await p.waitForWarning("Update-Prüfung fehlgeschlagen:");
    await p.idle();
    assert.equal(await p.text("appVersionBadge"), "v3.1.0");
    assert.deepEqual(await p.calls("CheckForUpdates"), []);
  });
});

test("tooltip bar follows hover and focus and reads the tooltip when it is shown", async () => {
  await withPage({}, async (p) => {
    const bar = () =>
      p.page.evaluate(() => {
        const t = document.getElementById("tooltipText");
        return [t.textContent, t.classList.contains("active")];
      });
    await p.page.hover("#btnSelectFile");
    assert.deepEqual(await bar(), [tr("de", "tipSelectFile"), true]);
    await p.page.mouse.move(5, 5);
    assert.deepEqual(await bar(), [tr("de", "defaultTooltip"), false]);

    await p.page.focus("#showDownloadBtn");
    assert.deepEqual(await bar(), [tr("de", "tipShowDownload"), true]);
    await p.page.evaluate(() => document.activeElement.blur());
    assert.deepEqual(await bar(), [tr("de", "defaultTooltip"), false]);

    // A tooltip changed later shows at the next hover; an empty one is not shown.
    await p.page.evaluate(() => document.getElementById("btnSelectFolder").setAttribute("data-tooltip", "Neu"));
    await p.page.hover("#btnSelectFolder");
    assert.deepEqual(await bar(), ["Neu", true]);
    await p.page.mouse.move(5, 5);
    await p.page.evaluate(() => document.getElementById("showDownloadBtn").setAttribute("data-tooltip", ""));
    await p.page.hover("#showDownloadBtn");
    assert.deepEqual(await bar(), [tr("de", "defaultTooltip"), false]);

    // A language change replaces the resting text only while no tooltip shows.
    await p.page.hover("#btnDisclaimer");
    await p.setLanguage("en");
    assert.deepEqual(await bar(), [tr("de", "tipDisclaimer"), true]);
    await p.page.mouse.move(5, 5);
    assert.deepEqual(await bar(), [tr("en", "defaultTooltip"), false]);
    await p.page.hover("#btnDisclaimer");
    assert.deepEqual(await bar(), [tr("en", "tipDisclaimer"), true]);
  });
});

test("disclaimer modal opens and closes by its buttons and the dimmed area only", async () => {
  await withPage({}, async (p) => {
    await p.click("btnDisclaimer");
    assert.equal(await p.display("disclaimerModal"), "flex");
    assert.ok(await p.page.evaluate(() => document.querySelectorAll("#disclaimerModalBody .info-heading").length >= 2));
    await p.page.click("#disclaimerModal .modal-body");
    assert.equal(await p.display("disclaimerModal"), "flex", "a click inside the card keeps it open");
    await p.page.mouse.click(5, 5);
    assert.equal(await p.display("disclaimerModal"), "none", "a click on the dimmed area closes it");
    for (const closer of ["btnDisclaimerClose", "btnDisclaimerCloseBottom"]) {
      await p.click("btnDisclaimer");
      await p.click(closer);
      assert.equal(await p.display("disclaimerModal"), "none", closer);
    }
  });
});

test("close confirmation: continue keeps the transfer, quit cancels it, Escape closes one modal at a time", async () => {
  await withPage({ responses: { GetPathInfo: { value: { name: "a.txt", size_str: "1 B", is_dir: false } } } }, async (p) => {
    await p.emit("file-dropped", ["/x/a.txt"]);
    await p.waitForView("promptView");
    await p.click("actionBtn");
    await p.waitForView("transferView");

    await p.emit("confirm-close-transfer");
    assert.equal(await p.display("closeConfirmModal"), "flex");
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "btnCloseConfirmContinue");
    await p.click("btnCloseConfirmContinue");
    assert.equal(await p.display("closeConfirmModal"), "none");
    for (const closer of ["btnCloseConfirmX", "overlay"]) {
      await p.emit("confirm-close-transfer");
      if (closer === "overlay") await p.page.mouse.click(5, 5);
      else await p.click(closer);
      assert.equal(await p.display("closeConfirmModal"), "none", closer);
    }
    assert.equal(await p.view(), "transferView");
    assert.deepEqual(await p.pending(), ["UploadFile"]);

    // Both modals open: Escape closes the confirmation, then the disclaimer.
    await p.page.evaluate(() => document.getElementById("btnDisclaimer").click());
    await p.emit("confirm-close-transfer");
    await p.page.keyboard.press("Escape");
    assert.deepEqual([await p.display("closeConfirmModal"), await p.display("disclaimerModal")], ["none", "flex"]);
    await p.page.keyboard.press("Escape");
    assert.deepEqual([await p.display("closeConfirmModal"), await p.display("disclaimerModal")], ["none", "none"]);
    await p.page.keyboard.press("Escape");
    assert.equal(await p.view(), "transferView");

    // Quit fails: warning, button usable again, modal open; nothing was
    // cancelled, so the status line no longer says so.
    await p.page.evaluate(() => window.__fake.setResponse("ConfirmQuit", { error: "quit failed" }));
    await p.emit("confirm-close-transfer");
    await p.click("btnCloseConfirmQuit");
    await p.waitFor(() => !document.getElementById("btnCloseConfirmQuit").disabled);
    assert.ok(p.warnings.some((w) => w.startsWith("ConfirmQuit fehlgeschlagen:")), p.warnings.join("\n"));
    assert.equal(await p.display("closeConfirmModal"), "flex");
    assert.equal(await p.status(), "");

    // Quit pending: the upload's later success is not reported.
    await p.page.evaluate(() => window.__fake.setResponse("ConfirmQuit", { defer: true }));
    await p.emit("confirm-close-transfer");
    await p.click("btnCloseConfirmQuit");
    assert.equal(await p.page.evaluate(() => document.getElementById("btnCloseConfirmQuit").disabled), true);
    assert.equal((await p.calls("ConfirmQuit")).length, 2);
    await p.answer("UploadFile", "Erfolg! 'a.txt' wurde Ende-zu-Ende verschlüsselt hochgeladen.");
    await p.waitForView("startView");
    assert.equal(await p.display("closeConfirmModal"), "none");
    assert.equal(await p.status(), tr("de", "cancelling"));
  });
});

test("after a failed quit the transfer runs on and its success opens the success view", async () => {
  const responses = {
    GetPathInfo: { value: { name: "a.txt", size_str: "1 B", is_dir: false } },
    ConfirmQuit: { error: "quit failed" },
  };
  await withPage({ responses }, async (p) => {
    await p.emit("file-dropped", ["/x/a.txt"]);
    await p.waitForView("promptView");
    const code = await p.page.inputValue("#passphrase");
    await p.click("actionBtn");
    await p.waitForView("transferView");
    await p.emit("confirm-close-transfer");
    await p.click("btnCloseConfirmQuit");
    await p.waitFor(() => !document.getElementById("btnCloseConfirmQuit").disabled);
    await p.click("btnCloseConfirmContinue");

    await p.answer("UploadFile", "Erfolg! 'a.txt' wurde Ende-zu-Ende verschlüsselt hochgeladen.");
    await p.waitForView("successView");
    assert.equal(await p.text("successPassphrase"), code);
    assert.equal(await p.status(), "");
  });
});

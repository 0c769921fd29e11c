// Start language from the browser's language setting, and applying a
// language to everything already on the page.
import { test } from "node:test";
import assert from "node:assert/strict";
import { setupBrowser, tr } from "./support/harness.mjs";

const { withPage } = setupBrowser();

// Every localised text and tooltip on the page, read from the document, and
// what the catalogue says they should be in `language`. The version badge
// shows the up-to-date tooltip once the update check has answered, in place
// of its key's text.
async function localisedState(p, language) {
  await p.waitFor(
    (t) => document.getElementById("appVersionBadge").getAttribute("data-tooltip") === t,
    tr(language, "tipAppVersionUpToDate"),
  );
  const state = await p.page.evaluate(() => ({
    texts: [...document.querySelectorAll("[data-i18n]")].map((e) => [e.getAttribute("data-i18n"), e.textContent]),
    tips: [...document.querySelectorAll("[data-tooltip-key]")].map((e) => [e.getAttribute("data-tooltip-key"), e.getAttribute("data-tooltip")]),
    placeholder: document.getElementById("passphrase").placeholder,
    disclaimer: document.getElementById("disclaimerModalBody").innerHTML,
    select: document.getElementById("appLangSelect").value,
    resting: document.getElementById("tooltipText").textContent,
  }));
  const expected = {
    texts: state.texts.map(([key]) => [key, tr(language, key)]),
    tips: state.tips.map(([key]) => [key, tr(language, key === "tipAppVersionBadge" ? "tipAppVersionUpToDate" : key)]),
    placeholder: tr(language, "passPlaceholder"),
    disclaimer: await p.page.evaluate((html) => {
      const div = document.createElement("div");
      div.innerHTML = html;
      return div.innerHTML;
    }, tr(language, "disclaimerHtml")),
    select: language,
    resting: tr(language, "defaultTooltip"),
  };
  return { state, expected };
}

test("the start language comes from the browser's language setting", async () => {
  for (const [setting, language] of [
    ["pt-BR", "en"],
    ["de-AT", "de"],
    ["zh-TW", "zh"],
    ["EN-us", "en"],
    ["tr", "tr"],
    [null, "de"],
    ["", "de"],
  ]) {
    await withPage({ navigatorLanguage: setting }, async (p) => {
      const { state, expected } = await localisedState(p, language);
      assert.deepEqual(state, expected, `setting ${JSON.stringify(setting)}`);
    });
  }
  // The same through the browser's own locale.
  await withPage({ locale: "ru-RU" }, async (p) => {
    assert.equal(await p.page.evaluate(() => document.getElementById("appLangSelect").value), "ru");
    assert.equal(await p.text("serverConnectionBadgeText"), tr("ru", "serverConnected"));
  });
});

test("switching language re-applies every text and leaves status, version and code alone", async () => {
  await withPage({ responses: { GetAppVersion: { value: "v3.1.0-x" } } }, async (p) => {
    await p.waitFor(() => document.getElementById("appVersionBadge").textContent === "v3.1.0-x");
    await p.click("showDownloadBtn");
    await p.page.fill("#passphrase", "abc");
    await p.click("actionBtn");
    const status = await p.status();
    assert.equal(status, tr("de", "minCodeWarning"));
    await p.page.mouse.move(5, 5);

    for (const language of ["pl", "zh", "de", "en"]) {
      await p.setLanguage(language);
      const { state, expected } = await localisedState(p, language);
      // In the download prompt the action button and prompt show the mode's
      // texts rather than their built-in keys.
      const fixed = {
        ...expected,
        texts: expected.texts.map(([key, text]) => [key, key === "actionBtnConfirm" ? tr(language, "actionBtnDownload") : text]),
      };
      assert.deepEqual(state, fixed, language);
      assert.equal(await p.text("promptText"), tr(language, "promptDownload"));
      assert.equal(await p.status(), status, "status line keeps its text");
      assert.equal(await p.text("appVersionBadge"), "v3.1.0-x");
      assert.equal(await p.page.inputValue("#passphrase"), "abc");
      assert.equal(await p.attr("btnCopyPassphrase", "title"), "Kopieren");
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), language);
    }
    // Dialog titles and new status texts use the new language.
    await p.click("actionBtn");
    assert.equal(await p.status(), tr("en", "minCodeWarning"));
  });
});

test("switching language during an upload keeps the mode's texts and re-labels the remaining times; done cards lose the check mark", async () => {
  await withPage({ responses: { GetPathInfo: { value: { name: "Fotos", size_str: "", is_dir: true } } } }, async (p) => {
    await p.emit("file-dropped", ["/x/Fotos"]);
    await p.waitForView("promptView");
    await p.setLanguage("es");
    assert.equal(await p.text("promptText"), tr("es", "promptUpload"));
    assert.equal(await p.text("actionBtn"), tr("es", "actionBtnEncrypt"));
    assert.equal(await p.attr("passphrase", "data-tooltip"), tr("es", "tipPassphraseUpload"));

    await p.click("actionBtn");
    await p.waitForView("transferView");
    await p.emit("zip-progress", { percentage: 100, eta_str: "Fertig" });
    await p.emit("encrypt-progress", { percentage: 30, eta_str: "00:07" });
    assert.equal(await p.text("zipStepTitle"), "✓ " + tr("es", "zipStepTitle"));

    await p.setLanguage("nl");
    assert.equal(await p.text("transferTitle"), tr("nl", "transferTitleUpload"));
    assert.equal(await p.text("zipStepTitle"), tr("nl", "zipStepTitle"));
    assert.deepEqual(await p.classes("zipStepBox"), ["progress-step-card", "done"]);
    assert.deepEqual(await p.classes("encryptStepBox"), ["progress-step-card", "active"]);
    // The remaining times change language at once, the done card's word too;
    // cards without an event show the empty time.
    assert.equal(await p.text("zipProgressEta"), tr("nl", "etaPrefix") + tr("nl", "etaDone"));
    assert.equal(await p.text("encryptProgressEta"), tr("nl", "etaPrefix") + "00:07");
    assert.equal(await p.text("uploadProgressEta"), tr("nl", "etaPrefix") + "--:--");
    await p.emit("encrypt-progress", { percentage: 40, eta_str: "00:05" });
    assert.equal(await p.text("encryptProgressEta"), tr("nl", "etaPrefix") + "00:05");
  });

  // In a download, the download title.
  await withPage({}, async (p) => {
    await p.click("showDownloadBtn");
    await p.page.fill("#passphrase", "ABCDEF");
    await p.click("actionBtn");
    await p.answer("GetDownloadInfo", { filename: "a.txt", size_str: "1 B", is_dir: false });
    await p.answer("SelectSavePath", "/tmp/a.txt");
    await p.waitForView("transferView");
    await p.setLanguage("it");
    assert.equal(await p.text("transferTitle"), tr("it", "transferTitleDownload"));
  });
});

test("switching language with the server badge connected shows the connected texts", async () => {
  await withPage({}, async (p) => {
    await p.waitFor(() => document.getElementById("serverConnectionBadge").classList.contains("connected"));
    await p.setLanguage("tr");
    assert.equal(await p.text("serverConnectionBadgeText"), tr("tr", "serverConnected"));
    assert.equal(await p.attr("serverConnectionBadge", "data-tooltip"), tr("tr", "tipServerConnected"));
    assert.equal(await p.display("sslBadge"), "inline-flex");
    assert.equal(await p.text("sslBadgeText"), tr("tr", "sslActive"));
  });
});

test("a text missing in the current language falls back to German, then to the key", async () => {
  const patchScript = `
    delete translations.en.btnDone;
    translations.en.cancelBtn = "";
    for (const language of Object.keys(translations)) delete translations[language].btnDisclaimer;`;
  await withPage({ navigatorLanguage: "en-GB", patchScript }, async (p) => {
    assert.equal(await p.text("btnDone"), tr("de", "btnDone"));
    assert.equal(await p.text("cancelBtn"), tr("de", "cancelBtn"));
    assert.equal(await p.text("btnDisclaimer"), "btnDisclaimer");
    assert.equal(await p.text("showDownloadBtn"), tr("en", "showDownloadBtn"));
  });
});

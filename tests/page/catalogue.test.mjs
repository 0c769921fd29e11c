// Checks the page's text catalogue: the block between the catalogue markers of
// app.js is cut out and evaluated on its own, so these tests need no browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const BEGIN = "// ---- catalogue begin ----";
const END = "// ---- catalogue end ----";

function loadCatalogue() {
  const source = readFileSync(new URL("../../src/frontend/assets/app.js", import.meta.url), "utf8");
  const begin = source.indexOf(BEGIN);
  const end = source.indexOf(END);
  assert.ok(begin >= 0 && end > begin, "app.js has the catalogue markers in order");
  const block = source.slice(begin, end);
  return vm.runInNewContext(`${block}\n;({ catalogue, translations });`, {});
}

const { catalogue, translations } = loadCatalogue();
const LANGUAGES = ["de", "en", "fr", "es", "it", "nl", "pl", "tr", "ru", "zh"];

// Every key the page reads, by where it shows.
const KEYS = [
  // header and start view
  "subtitle", "sslActive", "droptext", "or", "btnSelectFile", "btnSelectFolder", "showDownloadBtn",
  "btnDisclaimer",
  // prompt view
  "promptUpload", "promptDownload", "passPlaceholder", "actionBtnConfirm", "actionBtnEncrypt",
  "actionBtnDownload", "cancelBtn",
  // success view
  "successTitle", "successSub", "btnCopyPassphrase", "btnCopyPassphraseSuccess", "btnSendEmail",
  "expirationTitle", "expirationDesc", "btnDone",
  // transfer view and progress cards
  "transferTitleUpload", "transferTitleDownload", "zipStepTitle", "encryptStepTitle", "uploadStepTitle",
  "downloadStepTitle", "etaPrefix", "etaDone", "btnCancelTransfer",
  // status line
  "enterCodeWarning", "minCodeWarning", "aborted", "cancelling", "cancelled", "clipboardError",
  "statusUploadSuccess", "statusDownloadSuccess", "statusWrongCodeOrNotFound", "statusWrongCodeDecryptFail",
  "statusSaveCanceled", "statusServerUnreachable", "statusRateLimit", "statusConflict",
  "statusTransferAborted", "statusDownloadAborted", "statusNoFileSelected", "statusAccessDenied",
  "statusServerMessage",
  // server badge
  "serverChecking", "serverConnected", "serverDisconnected", "tipServerChecking", "tipServerConnected",
  "tipServerDisconnected",
  // version badge and update banner
  "updateAvailable", "updateBannerText", "updateDownloadBtn", "tipUpdateAvailableBadge",
  "tipAppVersionUpToDate", "tipAppVersionBadge", "tipUpdateDownload", "tipUpdateDismiss",
  // modals
  "modalTitle", "modalClose", "disclaimerHtml", "tipModalClose", "closeConfirmTitle", "closeConfirmText",
  "closeConfirmContinue", "closeConfirmQuit", "tipCloseConfirmContinue", "tipCloseConfirmQuit",
  // element tooltips
  "defaultTooltip", "tipSslBadge", "tipDropzone", "tipSelectFile", "tipSelectFolder", "tipShowDownload",
  "tipDisclaimer", "tipPassphrase", "tipPassphraseUpload", "tipActionBtn", "tipCancelBtn", "tipCopyCode",
  "tipSendEmail", "tipExpiration", "tipDone", "tipCancelTransfer",
  // e-mail, dialogs and defaults
  "emailSubject", "emailBody", "defaultFileName", "dialogSelectFile", "dialogSelectFolder", "dialogSaveAs",
];

// Placeholders the page fills in; every other key must have none.
const PLACEHOLDERS = {
  statusUploadSuccess: ["{file}"],
  statusDownloadSuccess: ["{file}", "{size}"],
  emailSubject: ["{file}"],
  emailBody: ["{code}", "{file}"],
  updateBannerText: ["{version}"],
  tipUpdateAvailableBadge: ["{version}"],
  statusServerMessage: ["{message}"],
};

test("the catalogue holds the ten languages in the order of the language select", () => {
  assert.deepEqual(Object.keys(catalogue), LANGUAGES);
  assert.equal(translations, catalogue);
});

test("every language has exactly the page's keys and no empty text", () => {
  assert.equal(new Set(KEYS).size, KEYS.length, "key list has no duplicates");
  const expected = [...KEYS].sort();
  for (const lang of LANGUAGES) {
    assert.deepEqual(Object.keys(catalogue[lang]).sort(), expected, `keys of ${lang}`);
    for (const key of KEYS) {
      const text = catalogue[lang][key];
      assert.equal(typeof text, "string", `${lang}.${key} is text`);
      assert.notEqual(text.trim(), "", `${lang}.${key} is not empty`);
    }
  }
});

test("placeholders are the same in every language and only where the page fills them", () => {
  for (const lang of LANGUAGES) {
    for (const key of KEYS) {
      const found = (catalogue[lang][key].match(/\{[^}]*\}/g) ?? []).sort();
      assert.deepEqual(found, PLACEHOLDERS[key] ?? [], `${lang}.${key}`);
    }
  }
});

test("emoji prefixes and the product name are kept in every language", () => {
  // The leading symbol run before the first space, e.g. "📤" or "✓".
  const prefix = (text) => /^([^\p{L}\p{N}\s'"<(]+) /u.exec(text)?.[1] ?? "";
  for (const key of KEYS) {
    for (const lang of LANGUAGES) {
      assert.equal(prefix(catalogue[lang][key]), prefix(catalogue.de[key]), `${lang}.${key}`);
    }
  }
  assert.equal(prefix(catalogue.de.zipStepTitle), "📦", "prefix helper sees an emoji");
  for (const key of ["tipAppVersionBadge", "tipAppVersionUpToDate", "closeConfirmText", "tipCloseConfirmQuit",
                     "emailSubject", "emailBody", "disclaimerHtml"]) {
    for (const lang of LANGUAGES) assert.match(catalogue[lang][key], /Velmorin/, `${lang}.${key}`);
  }
});

test("English and German texts the page relies on are word for word", () => {
  const rows = [
    ["sslActive", "SSL-Active", "SSL-Aktiv"],
    ["promptUpload", "Pickup code for this file:", "Abholcode für diese Datei:"],
    ["promptDownload", "Enter pickup code:", "Abholcode eingeben:"],
    ["passPlaceholder", "Pickup code (min. 6 chars)...", "Abholcode (mind. 6 Zeichen)..."],
    ["actionBtnEncrypt", "🔒 Encrypt & Share Now", "🔒 Jetzt verschlüsseln & bereitstellen"],
    ["actionBtnDownload", "🔓 Download with Pickup Code", "🔓 Datei mit Abholcode herunterladen"],
    ["tipPassphraseUpload", "Automatically generated 12-character pickup code (read-only).",
      "Automatisch generierter 12-stelliger Abholcode (schreibgeschützt)."],
    ["btnCopyPassphraseSuccess", "✓ Code Copied!", "✓ Code kopiert!"],
    ["expirationDesc",
      "This pickup code is valid for 24 hours only and will be permanently deleted from the server upon first download.",
      "Dieser Abholcode / Link ist nur 24 Stunden gültig und wird nach dem ersten Herunterladen automatisch vom Server gelöscht."],
    ["transferTitleUpload", "📤 Upload in progress...", "📤 Upload läuft..."],
    ["transferTitleDownload", "📥 Download in progress...", "📥 Download läuft..."],
    ["zipStepTitle", "📦 1. Compressing archive (ZIP)", "📦 1. Archiv komprimieren (ZIP)"],
    ["encryptStepTitle", "🔒 2. Encrypting (AES-256)", "🔒 2. Verschlüsseln (AES-256)"],
    ["uploadStepTitle", "📤 3. Transferring to server", "📤 3. Zum Server übertragen"],
    ["downloadStepTitle", "📥 Downloading & Decrypting", "📥 Herunterladen & Entschlüsseln"],
    ["etaPrefix", "Time left: ", "Restzeit: "],
    ["etaDone", "Done", "Fertig"],
    ["enterCodeWarning", "Please enter a pickup code!", "Bitte Abholcode eingeben!"],
    ["minCodeWarning", "The pickup code must be at least 6 characters long!",
      "Der Abholcode muss aus mindestens 6 Zeichen bestehen!"],
    ["aborted", "Operation cancelled.", "Vorgang abgebrochen."],
    ["cancelling", "Cancelling transfer...", "Abbruch wird durchgeführt..."],
    ["cancelled", "Transfer cancelled.", "Übertragung abgebrochen."],
    ["clipboardError", "Could not copy to clipboard.", "Konnte nicht in die Zwischenablage kopieren."],
    ["statusUploadSuccess", "Success! '{file}' was uploaded end-to-end encrypted.",
      "Erfolg! '{file}' wurde Ende-zu-Ende verschlüsselt hochgeladen."],
    ["statusDownloadSuccess", "Success! '{file}' ({size}) saved securely.",
      "Erfolg! '{file}' ({size}) sicher gespeichert."],
    ["statusWrongCodeOrNotFound",
      "Invalid pickup code or file not found (may be expired or already downloaded)!",
      "Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits heruntergeladen oder abgelaufen)!"],
    ["statusWrongCodeDecryptFail", "Incorrect pickup code! Decryption failed.",
      "Falscher Abholcode! Entschlüsselung fehlgeschlagen."],
    ["statusSaveCanceled", "Save canceled. (File remains on server)",
      "Speichern abgebrochen. (Datei bleibt auf dem Server erhalten)"],
    ["statusServerUnreachable", "Server unreachable!", "Server nicht erreichbar!"],
    ["statusRateLimit", "Rate limit reached: Too many requests. Please wait 5 minutes.",
      "Limit erreicht: Zu viele Anfragen. Bitte warten Sie 5 Minuten."],
    ["statusConflict", "Upload failed. Please try again.", "Upload fehlgeschlagen. Bitte erneut versuchen."],
    ["statusTransferAborted", "Transfer canceled.", "Übertragung abgebrochen."],
    ["statusDownloadAborted", "Download canceled.", "Download abgebrochen."],
    ["statusNoFileSelected", "No file selected!", "Keine Datei ausgewählt!"],
    ["statusAccessDenied", "Error: Access denied (403).", "Fehler: Zugriff verweigert (403)."],
    ["statusServerMessage", "Message from the server: {message}", "Meldung des Servers: {message}"],
    ["serverChecking", "Checking server...", "Serverprüfung..."],
    ["serverConnected", "Server online", "Server online"],
    ["serverDisconnected", "Server offline", "Server offline"],
    ["updateBannerText", "New version {version} available!", "Neue Version {version} verfügbar!"],
    ["tipUpdateAvailableBadge", "Update to {version} available! Click to download.",
      "Update auf {version} verfügbar! Klicke zum Herunterladen."],
    ["tipAppVersionUpToDate", "Current version of Velmorin (up to date).",
      "Aktuelle Version von Velmorin (auf dem neuesten Stand)."],
    ["closeConfirmText",
      "A file transfer is currently in progress. Closing Velmorin now will cancel the transfer.",
      "Es läuft aktuell noch eine Dateiübertragung. Wenn Sie Velmorin jetzt beenden, wird der Transfer abgebrochen."],
    ["closeConfirmContinue", "Keep Running", "Weiterlaufen lassen"],
    ["closeConfirmQuit", "Cancel & Exit", "Abbrechen & Beenden"],
    ["defaultTooltip", "Hover over an element for details.", "Bewege den Mauszeiger über ein Element für Details."],
    ["defaultFileName", "File", "Datei"],
    ["dialogSelectFile", "Select a File", "Wähle eine Datei"],
    ["dialogSelectFolder", "Select a Folder", "Wähle einen Ordner"],
    ["emailSubject", "Velmorin: Pickup code for {file}", "Velmorin: Abholcode für {file}"],
  ];
  for (const [key, en, de] of rows) {
    assert.equal(catalogue.en[key], en, `en.${key}`);
    assert.equal(catalogue.de[key], de, `de.${key}`);
  }
});

test("each language's remaining-time prefix carries its own separator", () => {
  assert.equal(catalogue.fr.etaPrefix, "Temps restant : ");
  assert.equal(catalogue.zh.etaPrefix, "剩余时间：");
  for (const lang of LANGUAGES) assert.match(catalogue[lang].etaPrefix, /(: |：)$/, lang);
});

test("e-mail bodies use CR LF lines in the documented shape", () => {
  const url = /^(https:\/\/\S+?)\.$/.exec(catalogue.en.emailBody.split("\r\n")[11])?.[1];
  assert.ok(url, "English line 12 is the product address followed by a full stop");
  const lines = {};
  for (const lang of LANGUAGES) {
    const body = catalogue[lang].emailBody;
    assert.doesNotMatch(body.replaceAll("\r\n", ""), /[\r\n]/, `${lang}: only CR LF breaks`);
    assert.doesNotMatch(body, /\r\n$/, `${lang}: no break after the last line`);
    lines[lang] = body.split("\r\n");
    const l = lines[lang];
    assert.notEqual(l[0].trim(), "", `${lang}: greeting first`);
    assert.notEqual(l.at(-1).trim(), "", `${lang}: closing last`);
    assert.equal(l.filter((line) => line === "{code}").length, 1, `${lang}: code on a line of its own`);
    assert.ok(l.some((line) => /Velmorin/.test(line) && /[(（]"\{file\}"[)）]/.test(line)),
              `${lang}: Velmorin and the quoted file name in parentheses on one line`);
  }

  assert.deepEqual(lines.en, [
    "Hello,", "",
    "I have shared a file with you via Velmorin (\"{file}\").", "",
    "Your pickup code is:", "{code}", "",
    "Important note:",
    "This pickup code is valid for 24 hours only and is permanently deleted after the first download.", "",
    "If you do not have Velmorin yet, you can download it for free here:",
    `${url}.`, "",
    "Best regards",
  ]);
  assert.deepEqual(lines.de, [
    "Hallo,", "",
    "ich habe dir über Velmorin eine Datei (\"{file}\") bereitgestellt.", "",
    "Dein Abholcode lautet:", "{code}", "",
    "Wichtiger Hinweis:",
    "Dieser Abholcode / Link ist nur 24 Stunden gültig und wird nach dem Herunterladen automatisch vom Server gelöscht.", "",
    "Falls du Velmorin noch nicht auf deinem Computer hast, kannst du es hier:",
    `${url} kostenlos herunterladen.`, "",
    "Viele Grüße",
  ]);

  // French keeps a shorter note; the others leave it out.
  assert.ok(lines.fr.length > 11 && lines.fr.length < 14, `fr has ${lines.fr.length} lines`);
  assert.ok(lines.fr.some((line) => /24/.test(line)), "fr keeps the 24-hour note");
  for (const lang of ["es", "it", "nl", "pl", "tr", "ru", "zh"]) {
    assert.ok([10, 11].includes(lines[lang].length), `${lang} has ${lines[lang].length} lines`);
    assert.ok(!lines[lang].some((line) => /24/.test(line)), `${lang} has no note lines`);
  }

  // The product address: inside a sentence and without its scheme in Turkish,
  // on a line of its own everywhere else.
  const bare = url.replace(/^https:\/\//, "");
  const trLine = lines.tr.find((line) => line.includes(bare));
  assert.ok(trLine && !trLine.includes("://") && trLine !== bare, "tr names the bare address in a sentence");
  for (const lang of ["fr", "es", "it", "nl", "pl", "ru", "zh"]) {
    assert.ok(lines[lang].includes(url), `${lang} names the product address`);
  }
});

test("the security notice has both sections with every point in every language", () => {
  for (const lang of LANGUAGES) {
    const html = catalogue[lang].disclaimerHtml;

    // Well-formed enough for innerHTML to keep the structure: tags balance.
    const stack = [];
    for (const [, close, name] of html.matchAll(/<(\/?)([a-z0-9]+)[^>]*>/g)) {
      if (close) assert.equal(stack.pop(), name, `${lang}: </${name}> closes its element`);
      else stack.push(name);
    }
    assert.deepEqual(stack, [], `${lang}: every element is closed`);
    assert.doesNotMatch(html, /&(?![a-z]+;|#\d+;)/, `${lang}: no bare ampersand`);

    const headings = [...html.matchAll(/<h3 class="info-heading">(.*?)<\/h3>/g)].map((m) => m[1]);
    assert.equal(headings.length, 2, `${lang}: two section headings`);
    assert.ok(headings[0].startsWith("🔒") && headings[1].startsWith("⚖️"), `${lang}: heading icons`);
    assert.match(headings[0], /E2EE/, `${lang}: encryption heading`);
    assert.match(html, /<p class="info-text">[^<]*Velmorin[^<]*<\/p>/, `${lang}: introduction names Velmorin`);

    // Order: heading, introduction, list, heading, list.
    const order = [...html.matchAll(/<(h3|p|ul) class="([a-z-]+)"/g)].map((m) => m[2]);
    assert.deepEqual(order, ["info-heading", "info-text", "info-list", "info-heading", "info-list"], lang);

    const items = [...html.matchAll(/<li>(.*?)<\/li>/g)].map((m) => m[1]);
    assert.ok(items.every((item) => /^<strong>[^<]+<\/strong> \S/.test(item)), `${lang}: items start bold`);
    const expectedItems = lang === "en" || lang === "de" ? [8] : [6, 7];
    assert.ok(expectedItems.includes(items.length), `${lang}: ${items.length} items`);

    for (const point of [/AES-256-GCM/, /PBKDF2/, /HMAC-SHA256/, /100[,. \u00a0\u202f]000/, /256/, /24/]) {
      assert.match(html, point, `${lang}: mentions ${point}`);
    }
  }
});

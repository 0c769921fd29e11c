// ---- catalogue begin ----
// Placeholder: the full ten-language catalogue replaces this block.
const translations = {
  de: {
    defaultTooltip: "Bewege den Mauszeiger über ein Element für Details.",
    etaPrefix: "Restzeit: ",
    etaDone: "Fertig",
    defaultFileName: "Datei",
    enterCodeWarning: "Bitte Abholcode eingeben!",
    minCodeWarning: "Der Abholcode muss aus mindestens 6 Zeichen bestehen!",
    serverChecking: "Serverprüfung...",
    serverConnected: "Server online",
    serverDisconnected: "Server offline",
  },
  en: {
    defaultTooltip: "Hover over an element for details.",
    etaPrefix: "Time left: ",
    etaDone: "Done",
    defaultFileName: "File",
    enterCodeWarning: "Please enter a pickup code!",
    minCodeWarning: "The pickup code must be at least 6 characters long!",
    serverChecking: "Checking server...",
    serverConnected: "Server online",
    serverDisconnected: "Server offline",
  },
};
// ---- catalogue end ----

// Page logic: view flow, status displays and language handling. Everything
// runs on the page's single script thread; the backend is reached only
// through the runtime the shell injects as window.velmorin.

// Address of the product's web page; the version badge opens it, and the
// update banner falls back to it when the update record names no address.
const PRODUCT_PAGE_URL = "https://www.velmorin.example/velmorin/#download";

const CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
const CODE_LENGTH = 12;
const MIN_CODE_LENGTH = 6;
const COPY_FEEDBACK_MS = 2000;
const FOCUS_DELAY_MS = 50;

// ---- catalogue lookup ----

let currentLanguage = "de";

function catalogueText(language, key) {
  const table = translations[language];
  if (!table || !Object.prototype.hasOwnProperty.call(table, key)) return "";
  const text = table[key];
  return typeof text === "string" ? text : "";
}

// The key's text in the current language, else the German text, else the key.
function translate(key) {
  return catalogueText(currentLanguage, key) || catalogueText("de", key) || key;
}

// Replaces every {name} placeholder of the template in one pass, so that a
// value containing a placeholder or a "$" sequence is inserted literally.
function fillTemplate(template, values) {
  return template.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole);
}

// ---- backend access ----

const runtime = window.velmorin;

// Calls a bound operation; always returns a promise.
function backend(operation, ...args) {
  try {
    const fn = runtime && runtime.app && runtime.app[operation];
    if (typeof fn !== "function") {
      return Promise.reject(new Error(`operation ${operation} is not available`));
    }
    return Promise.resolve(fn(...args));
  } catch (err) {
    return Promise.reject(err);
  }
}

function subscribe(name, listener) {
  try {
    runtime.onEvent(name, listener);
  } catch (err) {
    console.warn(`Abonnement von "${name}" fehlgeschlagen:`, err);
  }
}

// ---- element helpers ----

const $ = (id) => document.getElementById(id);

const el = {
  updateBanner: $("updateBanner"),
  updateBannerText: $("updateBannerText"),
  btnUpdateDownload: $("btnUpdateDownload"),
  btnUpdateDismiss: $("btnUpdateDismiss"),
  langSelect: $("appLangSelect"),
  sslBadge: $("sslBadge"),
  versionBadge: $("appVersionBadge"),
  serverBadge: $("serverConnectionBadge"),
  serverBadgeText: $("serverConnectionBadgeText"),
  startView: $("startView"),
  promptView: $("promptView"),
  successView: $("successView"),
  transferView: $("transferView"),
  dropzone: $("dropzone"),
  btnSelectFile: $("btnSelectFile"),
  btnSelectFolder: $("btnSelectFolder"),
  showDownloadBtn: $("showDownloadBtn"),
  btnDisclaimer: $("btnDisclaimer"),
  fileInfoBox: $("fileInfoBox"),
  fileInfoIcon: $("fileInfoIcon"),
  fileInfoText: $("fileInfoText"),
  promptText: $("promptText"),
  passphrase: $("passphrase"),
  actionBtn: $("actionBtn"),
  cancelBtn: $("cancelBtn"),
  successPassphrase: $("successPassphrase"),
  btnCopyPassphrase: $("btnCopyPassphrase"),
  btnSendEmail: $("btnSendEmail"),
  btnDone: $("btnDone"),
  transferTitle: $("transferTitle"),
  transferFileInfo: $("transferFileInfo"),
  transferFileIcon: $("transferFileIcon"),
  transferFileName: $("transferFileName"),
  uploadStepsContainer: $("uploadStepsContainer"),
  zipStepBox: $("zipStepBox"),
  downloadStepBox: $("downloadStepBox"),
  btnCancelTransfer: $("btnCancelTransfer"),
  status: $("status"),
  tooltipText: $("tooltipText"),
  disclaimerModal: $("disclaimerModal"),
  disclaimerModalBody: $("disclaimerModalBody"),
  btnDisclaimerClose: $("btnDisclaimerClose"),
  btnDisclaimerCloseBottom: $("btnDisclaimerCloseBottom"),
  closeConfirmModal: $("closeConfirmModal"),
  btnCloseConfirmX: $("btnCloseConfirmX"),
  btnCloseConfirmContinue: $("btnCloseConfirmContinue"),
  btnCloseConfirmQuit: $("btnCloseConfirmQuit"),
};

function show(element, display = "block") {
  element.style.display = display;
}

function hide(element) {
  element.style.display = "none";
}

function isShown(element) {
  return element.style.display !== "none";
}

function setStatus(text) {
  el.status.textContent = text;
}

// Points the element's tooltip at a catalogue key and shows its current text.
function setTooltipKey(element, key) {
  element.setAttribute("data-tooltip-key", key);
  element.setAttribute("data-tooltip", translate(key));
}

// ---- page state ----

let currentMode = "";
let selectedPath = "";
let currentFileInfo = null;
let shareFileName = "";
let transferBusy = false;
let cancelRequested = false;

let serverCheckRunning = false;
let lastUpdateInfo = null;
let downloadPageUrl = PRODUCT_PAGE_URL;
let defaultTooltipText = "Bewege den Mauszeiger über ein Element für Details.";

let copyFeedbackTimer = null;

// ---- items ----

// Last component of a path, split at both kinds of separator.
function lastPathComponent(path) {
  const parts = String(path).split(/[\\/]/);
  return parts[parts.length - 1];
}

function asText(value) {
  return value === undefined || value === null ? "" : String(value);
}

function fileInfoFromPathInfo(record) {
  if (!record || typeof record !== "object") return null;
  return { name: asText(record.name), size_str: asText(record.size_str), is_dir: record.is_dir === true };
}

function fileInfoFromMetadata(meta) {
  return { name: asText(meta.filename), size_str: asText(meta.size_str), is_dir: meta.is_dir === true };
}

function showItem(box, icon, label, info) {
  if (!info) {
    hide(box);
    return;
  }
  icon.textContent = info.is_dir ? "📁" : "📄";
  label.textContent = info.name + " " + (info.size_str ? `(${info.size_str})` : "");
  show(box, "flex");
}

// ---- pickup code ----

// A new 12-character pickup code from the cryptographic random source. 256 is
// a multiple of the alphabet's 32 characters, so every character is equally
// likely.
function generatePickupCode() {
  const bytes = new Uint8Array(CODE_LENGTH);
  crypto.getRandomValues(bytes);
  let code = "";
  for (const b of bytes) code += CODE_ALPHABET[b % CODE_ALPHABET.length];
  return code;
}

// ---- progress cards ----

const PROGRESS_CARDS = {
  "zip-progress": { prefix: "zip", titleKey: "zipStepTitle", speed: false },
  "encrypt-progress": { prefix: "encrypt", titleKey: "encryptStepTitle", speed: false },
  "upload-progress": { prefix: "upload", titleKey: "uploadStepTitle", speed: true },
  "download-progress": { prefix: "download", titleKey: "downloadStepTitle", speed: true },
};

function cardParts(card) {
  const p = card.prefix;
  return {
    box: $(`${p}StepBox`),
    title: $(`${p}StepTitle`),
    pct: $(`${p}ProgressText`),
    bar: $(`${p}ProgressBar`),
    details: $(`${p}ProgressDetails`),
    speed: card.speed ? $(`${p}ProgressSpeed`) : null,
    eta: $(`${p}ProgressEta`),
  };
}

function resetProgressCards() {
  for (const card of Object.values(PROGRESS_CARDS)) {
    const parts = cardParts(card);
    parts.bar.style.width = "0%";
    parts.pct.textContent = "0%";
    parts.details.textContent = "0 B / 0 B";
    parts.eta.textContent = translate("etaPrefix") + "--:--";
    if (parts.speed) parts.speed.textContent = "-- MB/s";
    parts.box.classList.remove("done", "active");
    parts.title.textContent = translate(card.titleKey);
  }
}

function onProgress(card, payload) {
  if (!payload || typeof payload !== "object") return;
  const parts = cardParts(card);
  let pct = Number(payload.percentage);
  if (!Number.isFinite(pct)) pct = 0;
  pct = Math.min(100, Math.max(0, pct));

  parts.bar.style.width = `${pct}%`;
  parts.pct.textContent = `${pct}%`;
  parts.details.textContent = `${asText(payload.current_str)} / ${asText(payload.total_str)}`;
  if (parts.speed) parts.speed.textContent = asText(payload.speed_str);

  const eta = asText(payload.eta_str);
  const word = eta === "Fertig" ? translate("etaDone") : eta || "--:--";
  parts.eta.textContent = translate("etaPrefix") + word;

  if (pct >= 100) {
    parts.box.classList.add("done");
    parts.box.classList.remove("active");
    parts.title.textContent = "✓ " + translate(card.titleKey);
  } else {
    parts.box.classList.add("active");
    parts.box.classList.remove("done");
  }
}

// ---- views ----

function showPromptView(mode, code, info) {
  currentMode = mode;
  hide(el.startView);
  hide(el.successView);
  hide(el.transferView);
  show(el.promptView);

  el.passphrase.value = code;
  setStatus("");
  resetProgressCards();
  el.actionBtn.disabled = false;
  el.cancelBtn.disabled = false;

  if (mode === "upload") {
    el.promptText.textContent = translate("promptUpload");
    el.actionBtn.textContent = translate("actionBtnEncrypt");
    el.passphrase.readOnly = true;
    setTooltipKey(el.passphrase, "tipPassphraseUpload");
    showItem(el.fileInfoBox, el.fileInfoIcon, el.fileInfoText, info);
  } else {
    el.promptText.textContent = translate("promptDownload");
    el.actionBtn.textContent = translate("actionBtnDownload");
    el.passphrase.readOnly = false;
    setTooltipKey(el.passphrase, "tipPassphrase");
    hide(el.fileInfoBox);
  }
  setTimeout(() => el.passphrase.focus(), FOCUS_DELAY_MS);
}

function showTransferView(mode, title, info) {
  hide(el.startView);
  hide(el.promptView);
  hide(el.successView);
  show(el.transferView);

  el.transferTitle.textContent = title;
  el.btnCancelTransfer.disabled = false;
  resetProgressCards();

  if (mode === "upload") {
    show(el.uploadStepsContainer);
    hide(el.downloadStepBox);
    if (info && info.is_dir) show(el.zipStepBox);
    else hide(el.zipStepBox);
  } else {
    hide(el.uploadStepsContainer);
    show(el.downloadStepBox);
    el.downloadStepBox.classList.remove("done");
    el.downloadStepBox.classList.add("active");
  }
  showItem(el.transferFileInfo, el.transferFileIcon, el.transferFileName, info);
}

function leaveTransferView() {
  closeCloseConfirm();
  hide(el.transferView);
  show(el.startView);
  resetProgressCards();
}

function showSuccessView(code, fileName) {
  closeCloseConfirm();
  hide(el.promptView);
  hide(el.startView);
  hide(el.transferView);
  show(el.successView);
  el.successPassphrase.textContent = code;
  if (fileName) shareFileName = fileName;
  setStatus("");
  resetProgressCards();
}

function resetToStart() {
  show(el.startView);
  hide(el.promptView);
  hide(el.successView);
  hide(el.transferView);
  el.passphrase.value = "";
  el.passphrase.readOnly = false;
  selectedPath = "";
  currentFileInfo = null;
  el.actionBtn.disabled = false;
  el.cancelBtn.disabled = false;
  resetProgressCards();
}

// ---- selection ----

async function handleSelectedPath(path) {
  if (typeof path !== "string" || path === "") return;
  let info = null;
  try {
    info = fileInfoFromPathInfo(await backend("GetPathInfo", path));
  } catch (err) {
    console.warn("GetPathInfo fehlgeschlagen:", err);
  }
  if (!info) info = { name: lastPathComponent(path), size_str: "", is_dir: false };
  // The path is taken together with its record, after the lookup: when two
  // selections overlap, the prompt shows and the upload sends the same item.
  selectedPath = path;
  currentFileInfo = info;
  shareFileName = info.name;
  showPromptView("upload", generatePickupCode(), info);
}

function onPathsDropped(paths) {
  el.dropzone.classList.remove("dragover");
  if (Array.isArray(paths) && paths.length > 0) handleSelectedPath(paths[0]);
}

async function selectWithDialog(operation, titleKey) {
  let path = "";
  try {
    path = await backend(operation, translate(titleKey));
  } catch (err) {
    console.warn(`${operation} fehlgeschlagen:`, err);
    return;
  }
  await handleSelectedPath(path);
}

// ---- result texts ----

const UPLOAD_SUCCESS = /^Erfolg!\s+'([^']+)'\s+wurde/;
const DOWNLOAD_SUCCESS = /^Erfolg!\s+'([^']+)'\s+\(([^)]+)\)\s+sicher gespeichert\./;

const RESULT_ROWS = [
  [["Falscher Abholcode oder Datei nicht gefunden", "Invalid or expired download token"], "statusWrongCodeOrNotFound"],
  [["Falscher Abholcode! Entschlüsselung fehlgeschlagen"], "statusWrongCodeDecryptFail"],
  [["Speichern abgebrochen"], "statusSaveCanceled"],
  [["Server nicht erreichbar"], "statusServerUnreachable"],
  [["Limit erreicht", "Rate limit reached"], "statusRateLimit"],
  [
    ["Upload fehlgeschlagen. Bitte erneut versuchen.", "Upload failed. Please try again.", "bereits in Verwendung", "already in use"],
    "statusConflict",
  ],
  [["Übertragung abgebrochen"], "statusTransferAborted"],
  [["Download abgebrochen"], "statusDownloadAborted"],
  [["Keine Datei ausgewählt"], "statusNoFileSelected"],
  [["Zugriff verweigert"], "statusAccessDenied"],
];

// Maps one of the backend's German result texts to the text to show in the
// current language; unknown texts are shown as they are.
function localizeResultText(text) {
  if (!text) return "";
  text = String(text);
  if (text.startsWith("Erfolg!")) {
    let m = UPLOAD_SUCCESS.exec(text);
    if (m) return fillTemplate(translate("statusUploadSuccess"), { file: m[1] });
    m = DOWNLOAD_SUCCESS.exec(text);
    if (m) return fillTemplate(translate("statusDownloadSuccess"), { file: m[1], size: m[2] });
  }
  for (const [needles, key] of RESULT_ROWS) {
    if (needles.some((needle) => text.includes(needle))) return translate(key);
  }
  return text;
}

// ---- action button ----

async function onAction() {
  const code = el.passphrase.value.trim();
  if (code === "") {
    setStatus(translate("enterCodeWarning"));
    return;
  }
  if (code.length < MIN_CODE_LENGTH) {
    setStatus(translate("minCodeWarning"));
    return;
  }
  if (transferBusy) return;

  transferBusy = true;
  cancelRequested = false;
  el.actionBtn.disabled = true;
  el.cancelBtn.disabled = true;
  try {
    if (currentMode === "upload") await runUpload(code);
    else await runDownload(code);
  } catch (err) {
    console.warn("Vorgang fehlgeschlagen:", err);
  } finally {
    transferBusy = false;
    cancelRequested = false;
    el.actionBtn.disabled = false;
    el.cancelBtn.disabled = false;
  }
}

// A transfer call that the bridge refuses ends like a failed transfer: the
// page leaves the transfer view and shows the error text.
async function transferResult(operation, ...args) {
  try {
    return asText(await backend(operation, ...args));
  } catch (err) {
    console.warn(`${operation} fehlgeschlagen:`, err);
    return asText(err && err.message ? err.message : err);
  }
}

async function runUpload(code) {
  let fileName = currentFileInfo ? currentFileInfo.name : lastPathComponent(selectedPath);
  if (!fileName) fileName = translate("defaultFileName");
  shareFileName = fileName;

  showTransferView("upload", translate("transferTitleUpload"), currentFileInfo);
  const result = await transferResult("UploadFile", selectedPath, code);

  if (!cancelRequested && result.startsWith("Erfolg")) {
    showSuccessView(code, fileName);
    return;
  }
  leaveTransferView();
  if (result !== "" && !cancelRequested) setStatus(localizeResultText(result));
}

function rejectionText(err) {
  if (err && typeof err === "object" && typeof err.message === "string" && err.message !== "") {
    return err.message;
  }
  if (err !== undefined && err !== null && String(err) !== "") return String(err);
  return translate("statusWrongCodeOrNotFound");
}

async function runDownload(code) {
  setStatus(translate("serverChecking"));
  let meta;
  try {
    meta = await backend("GetDownloadInfo", code);
  } catch (err) {
    setStatus(localizeResultText(rejectionText(err)));
    return;
  }
  if (!meta || typeof meta !== "object" || !meta.filename) {
    setStatus(translate("statusWrongCodeOrNotFound"));
    return;
  }

  currentFileInfo = fileInfoFromMetadata(meta);
  showItem(el.fileInfoBox, el.fileInfoIcon, el.fileInfoText, currentFileInfo);
  setStatus("");

  const savePath = asText(await backend("SelectSavePath", asText(meta.filename)));
  if (savePath === "") {
    setStatus(translate("statusSaveCanceled"));
    return;
  }

  showTransferView("download", translate("transferTitleDownload"), currentFileInfo);
  const result = await transferResult("DownloadFile", code, savePath);
  leaveTransferView();
  if (result !== "" && !cancelRequested) setStatus(localizeResultText(result));
}

async function onCancelTransfer() {
  if (cancelRequested) return;
  cancelRequested = true;
  el.btnCancelTransfer.disabled = true;
  setStatus(translate("cancelling"));
  try {
    await backend("CancelTransfer");
  } catch (err) {
    console.warn("CancelTransfer fehlgeschlagen:", err);
  }
  leaveTransferView();
  setStatus(translate("cancelled"));
}

// ---- success view ----

async function onCopyCode() {
  const code = el.successPassphrase.textContent;
  if (!code) return;
  try {
    await navigator.clipboard.writeText(code);
  } catch (err) {
    setStatus(translate("clipboardError"));
    return;
  }
  const button = el.btnCopyPassphrase;
  button.textContent = translate("btnCopyPassphraseSuccess");
  button.style.background = "var(--status-success)";
  clearTimeout(copyFeedbackTimer);
  copyFeedbackTimer = setTimeout(() => {
    copyFeedbackTimer = null;
    button.textContent = translate("btnCopyPassphrase");
    button.style.removeProperty("background");
  }, COPY_FEEDBACK_MS);
}

// Percent-encodes the text's UTF-8 form as a URI component.
function mailtoAddress(subject, body) {
  return `mailto:?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

async function onSendEmail() {
  const code = el.successPassphrase.textContent.trim();
  const file = shareFileName || translate("defaultFileName");
  const subject = fillTemplate(translate("emailSubject"), { file });
  const body = fillTemplate(translate("emailBody"), { file, code });
  try {
    await backend("OpenEmail", subject, body);
  } catch (err) {
    console.warn("OpenEmail fehlgeschlagen:", err);
    try {
      await backend("OpenURL", mailtoAddress(subject, body));
    } catch (err2) {
      console.warn("OpenURL fehlgeschlagen:", err2);
    }
  }
}

function selectWholeCode() {
  const selection = window.getSelection();
  if (selection) selection.selectAllChildren(el.successPassphrase);
}

// ---- server and TLS badges ----

const SERVER_STATES = {
  checking: { classes: "server-badge", textKey: "serverChecking", tipKey: "tipServerChecking" },
  connected: { classes: "server-badge connected", textKey: "serverConnected", tipKey: "tipServerConnected" },
  disconnected: { classes: "server-badge disconnected", textKey: "serverDisconnected", tipKey: "tipServerDisconnected" },
};

function setServerState(name) {
  const state = SERVER_STATES[name];
  el.serverBadge.className = state.classes;
  el.serverBadgeText.setAttribute("data-i18n", state.textKey);
  el.serverBadgeText.textContent = translate(state.textKey);
  setTooltipKey(el.serverBadge, state.tipKey);
}

async function refreshServerBadge() {
  if (serverCheckRunning) return;
  serverCheckRunning = true;
  try {
    setServerState("checking");
    const info = await backend("CheckServerConnection");
    setServerState(info && info.connected === true ? "connected" : "disconnected");
    if (info && info.ssl === true) show(el.sslBadge, "inline-flex");
    else hide(el.sslBadge);
  } catch (err) {
    console.warn("Verbindungsprüfung zum Server fehlgeschlagen:", err);
    setServerState("disconnected");
  } finally {
    serverCheckRunning = false;
  }
}

// ---- version badge and update banner ----

async function loadVersionAndUpdates() {
  try {
    const version = await backend("GetAppVersion");
    if (typeof version === "string" && version !== "") el.versionBadge.textContent = version;
    const info = await backend("CheckForUpdates");
    if (info && typeof info === "object") {
      lastUpdateInfo = info;
      applyUpdateInfo();
    }
  } catch (err) {
    console.warn("Update-Prüfung fehlgeschlagen:", err);
  }
}

function applyUpdateInfo() {
  const info = lastUpdateInfo;
  if (!info) return;
  if (info.update_available === true) {
    const version = asText(info.latest_version);
    downloadPageUrl = asText(info.download_url) || PRODUCT_PAGE_URL;
    el.versionBadge.classList.add("outdated");
    el.versionBadge.removeAttribute("data-tooltip-key");
    el.versionBadge.setAttribute("data-tooltip", fillTemplate(translate("tipUpdateAvailableBadge"), { version }));
    el.updateBannerText.textContent = fillTemplate(translate("updateBannerText"), { version });
    show(el.updateBanner, "flex");
    el.btnUpdateDownload.textContent = translate("updateDownloadBtn");
  } else {
    el.versionBadge.classList.remove("outdated");
    el.versionBadge.setAttribute("data-tooltip", translate("tipAppVersionUpToDate"));
  }
}

function openAddress(address) {
  backend("OpenURL", address).catch((err) => console.warn("OpenURL fehlgeschlagen:", err));
}

// ---- tooltip bar ----

const tooltipBound = new WeakSet();

function showTooltipOf(element) {
  const text = element.getAttribute("data-tooltip");
  if (!text) return;
  el.tooltipText.textContent = text;
  el.tooltipText.classList.add("active");
}

function showRestingTooltip() {
  el.tooltipText.textContent = defaultTooltipText;
  el.tooltipText.classList.remove("active");
}

function bindTooltips() {
  for (const element of document.querySelectorAll("[data-tooltip]")) {
    if (tooltipBound.has(element)) continue;
    tooltipBound.add(element);
    element.addEventListener("mouseenter", () => showTooltipOf(element));
    element.addEventListener("focus", () => showTooltipOf(element));
    element.addEventListener("mouseleave", showRestingTooltip);
    element.addEventListener("blur", showRestingTooltip);
  }
}

// ---- modals ----

function openDisclaimer() {
  show(el.disclaimerModal, "flex");
}

function closeDisclaimer() {
  hide(el.disclaimerModal);
}

function openCloseConfirm() {
  show(el.closeConfirmModal, "flex");
  el.btnCloseConfirmQuit.disabled = false;
  el.btnCloseConfirmContinue.focus();
}

function closeCloseConfirm() {
  hide(el.closeConfirmModal);
}

async function onConfirmQuit() {
  el.btnCloseConfirmQuit.disabled = true;
  cancelRequested = true;
  setStatus(translate("cancelling"));
  try {
    await backend("ConfirmQuit");
  } catch (err) {
    console.warn("ConfirmQuit fehlgeschlagen:", err);
    el.btnCloseConfirmQuit.disabled = false;
  }
}

function onEscape(event) {
  if (event.key !== "Escape") return;
  if (isShown(el.closeConfirmModal)) closeCloseConfirm();
  else if (isShown(el.disclaimerModal)) closeDisclaimer();
}

// ---- language ----

function hasLanguage(code) {
  return Object.prototype.hasOwnProperty.call(translations, code);
}

function applyLanguage(language) {
  const code = hasLanguage(language) ? language : "de";
  currentLanguage = code;
  el.langSelect.value = code;
  document.documentElement.lang = code;

  defaultTooltipText = translate("defaultTooltip");
  if (!el.tooltipText.classList.contains("active")) el.tooltipText.textContent = defaultTooltipText;

  for (const element of document.querySelectorAll("[data-tooltip-key]")) {
    element.setAttribute("data-tooltip", translate(element.getAttribute("data-tooltip-key")));
  }
  for (const element of document.querySelectorAll("[data-i18n]")) {
    element.textContent = translate(element.getAttribute("data-i18n"));
  }
  for (const card of Object.values(PROGRESS_CARDS)) {
    cardParts(card).title.textContent = translate(card.titleKey);
  }

  el.disclaimerModalBody.innerHTML = translate("disclaimerHtml");
  el.passphrase.placeholder = translate("passPlaceholder");

  if (isShown(el.promptView)) {
    const upload = currentMode === "upload";
    el.promptText.textContent = translate(upload ? "promptUpload" : "promptDownload");
    el.actionBtn.textContent = translate(upload ? "actionBtnEncrypt" : "actionBtnDownload");
  }
  if (isShown(el.transferView)) {
    el.transferTitle.textContent = translate(currentMode === "upload" ? "transferTitleUpload" : "transferTitleDownload");
  }
  applyUpdateInfo();
}

function detectLanguage() {
  const setting = navigator.language || (navigator.languages && navigator.languages[0]) || "de";
  const code = String(setting).slice(0, 2).toLowerCase();
  applyLanguage(hasLanguage(code) ? code : "en");
}

// ---- start-up ----

function bindHandlers() {
  el.btnSelectFile.addEventListener("click", () => selectWithDialog("SelectFile", "dialogSelectFile"));
  el.btnSelectFolder.addEventListener("click", () => selectWithDialog("SelectFolder", "dialogSelectFolder"));

  el.dropzone.addEventListener("dragover", (event) => {
    event.preventDefault();
    el.dropzone.classList.add("dragover");
  });
  el.dropzone.addEventListener("dragleave", (event) => {
    if (event.relatedTarget && el.dropzone.contains(event.relatedTarget)) return;
    el.dropzone.classList.remove("dragover");
  });
  el.dropzone.addEventListener("drop", (event) => {
    event.preventDefault();
    el.dropzone.classList.remove("dragover");
    const files = event.dataTransfer && event.dataTransfer.files;
    const first = files && files.length > 0 ? files[0] : null;
    if (first && typeof first.path === "string" && first.path !== "") handleSelectedPath(first.path);
  });
  // Without these the web view would open a file dropped outside the drop
  // area in place of the page.
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => event.preventDefault());

  subscribe("file-dropped", (paths) => onPathsDropped(paths));
  try {
    runtime.onFileDrop((x, y, paths) => onPathsDropped(paths), false);
  } catch (err) {
    console.warn("Registrierung des Datei-Drops fehlgeschlagen:", err);
  }
  subscribe("velmorin:file-drop", (x, y, paths) => onPathsDropped(paths));

  for (const [eventName, card] of Object.entries(PROGRESS_CARDS)) {
    subscribe(eventName, (payload) => onProgress(card, payload));
  }
  subscribe("confirm-close-transfer", () => openCloseConfirm());

  el.showDownloadBtn.addEventListener("click", () => {
    currentFileInfo = null;
    showPromptView("download", "", null);
  });
  el.cancelBtn.addEventListener("click", () => {
    resetToStart();
    setStatus(translate("aborted"));
  });
  el.passphrase.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      el.actionBtn.click();
    }
  });
  el.actionBtn.addEventListener("click", onAction);
  el.btnCancelTransfer.addEventListener("click", onCancelTransfer);

  el.successPassphrase.addEventListener("click", selectWholeCode);
  el.btnCopyPassphrase.addEventListener("click", onCopyCode);
  el.btnSendEmail.addEventListener("click", onSendEmail);
  el.btnDone.addEventListener("click", () => {
    resetToStart();
    setStatus("");
  });

  el.serverBadge.addEventListener("click", refreshServerBadge);
  el.versionBadge.addEventListener("click", () => openAddress(PRODUCT_PAGE_URL));
  el.btnUpdateDownload.addEventListener("click", () => openAddress(downloadPageUrl));
  el.btnUpdateDismiss.addEventListener("click", () => hide(el.updateBanner));

  el.btnDisclaimer.addEventListener("click", openDisclaimer);
  el.btnDisclaimerClose.addEventListener("click", closeDisclaimer);
  el.btnDisclaimerCloseBottom.addEventListener("click", closeDisclaimer);
  el.disclaimerModal.addEventListener("click", (event) => {
    if (event.target === el.disclaimerModal) closeDisclaimer();
  });

  el.btnCloseConfirmX.addEventListener("click", closeCloseConfirm);
  el.btnCloseConfirmContinue.addEventListener("click", closeCloseConfirm);
  el.closeConfirmModal.addEventListener("click", (event) => {
    if (event.target === el.closeConfirmModal) closeCloseConfirm();
  });
  el.btnCloseConfirmQuit.addEventListener("click", onConfirmQuit);

  document.addEventListener("keydown", onEscape);
  el.langSelect.addEventListener("change", () => applyLanguage(el.langSelect.value));
}

bindHandlers();
bindTooltips();
refreshServerBadge();
loadVersionAndUpdates();
detectLanguage();

// Takes screenshots of every view in the given languages (German and Spanish,
// whose labels are the longest, unless named on the command line) into
// screenshots/. Not part of the test run: for looking at the layout by eye.
// VIEWPORT=WxH sets the window size (640x860 by default, the program's
// window) and SCHEME=light|dark the colour scheme the system reports; both
// name the files when set.
//   [VIEWPORT=360x640] [SCHEME=light] node screenshots.mjs [language ...]
import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createSession } from "./support/harness.mjs";

const outDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "screenshots");
mkdirSync(outDir, { recursive: true });
const languages = process.argv.slice(2).length ? process.argv.slice(2) : ["de", "es"];
const [width, height] = (process.env.VIEWPORT || "640x860").split("x").map(Number);
const scheme = process.env.SCHEME || "";
const suffix = (process.env.VIEWPORT ? `-${process.env.VIEWPORT}` : "") + (scheme ? `-${scheme}` : "");

const FOLDER = { name: "Projektunterlagen_Quartal_3_final_überarbeitet_Version_2024-09-30", size_str: "", is_dir: true };
const UPDATE = { update_available: true, current_version: "v3.1.0", latest_version: "v3.2.0", download_url: "", changelog: "" };

const session = createSession();
await session.start();

async function shot(p, language, name) {
  await p.page.mouse.move(width - 10, 5);
  await p.page.waitForTimeout(400); // let transitions and the banner's fade-in end
  const file = path.join(outDir, `${language}-${name}${suffix}.png`);
  await p.page.screenshot({ path: file });
  console.log(file);
}

async function open(language, responses = {}) {
  const p = await session.open({ navigatorLanguage: language, responses, viewport: { width, height } });
  if (scheme) await p.page.emulateMedia({ colorScheme: scheme });
  return p;
}

for (const language of languages) {
  let p = await open(language, { CheckForUpdates: { value: UPDATE } });
  await p.waitFor(() => document.getElementById("updateBanner").style.display === "flex");
  await p.page.hover("#btnSelectFolder");
  await p.page.waitForTimeout(100);
  await p.page.screenshot({ path: path.join(outDir, `${language}-start-banner-tooltip${suffix}.png`) });

  p = await open(language);
  await shot(p, language, "start");

  await p.emit("file-dropped", ["/home/anna/" + FOLDER.name]);
  await p.answer("GetPathInfo", FOLDER);
  await p.waitForView("promptView");
  await shot(p, language, "prompt-upload");

  await p.click("actionBtn");
  await p.waitForView("transferView");
  await p.emit("zip-progress", { percentage: 100, current_str: "48.2 MB", total_str: "48.2 MB", speed_str: "", eta_str: "Fertig" });
  await p.emit("encrypt-progress", { percentage: 100, current_str: "47.9 MB", total_str: "47.9 MB", speed_str: "", eta_str: "Fertig" });
  await p.emit("upload-progress", { percentage: 42, current_str: "20.1 MB", total_str: "47.9 MB", speed_str: "3.4 MB/s", eta_str: "00:08" });
  await shot(p, language, "transfer-upload");

  await p.emit("confirm-close-transfer");
  await shot(p, language, "close-confirm");
  await p.click("btnCloseConfirmContinue");

  await p.answer("UploadFile", `Erfolg! '${FOLDER.name}' wurde Ende-zu-Ende verschlüsselt hochgeladen.`);
  await p.waitForView("successView");
  await shot(p, language, "success");

  await p.click("btnDone");
  await p.click("showDownloadBtn");
  await p.page.fill("#passphrase", "K7M2P9");
  await p.click("actionBtn");
  await p.answer("GetDownloadInfo", { filename: "Urlaubsfotos.zip", size: 1, size_str: "312.4 MB", is_dir: false });
  await p.waitFor(() => document.getElementById("fileInfoBox").style.display === "flex");
  await shot(p, language, "prompt-download");

  await p.answer("SelectSavePath", "/home/anna/Urlaubsfotos.zip");
  await p.waitForView("transferView");
  await p.emit("download-progress", { percentage: 73, current_str: "228.1 MB", total_str: "312.4 MB", speed_str: "11.8 MB/s", eta_str: "00:07" });
  await shot(p, language, "transfer-download");

  await p.answer("DownloadFile", "Erfolg! 'Urlaubsfotos.zip' (312.4 MB) sicher gespeichert.");
  await p.waitForView("startView");
  await shot(p, language, "start-after-download");

  await p.click("btnDisclaimer");
  await shot(p, language, "disclaimer");
}

await session.stop();

// The transfer flows: selection, pickup code, upload and download branches,
// cancellation, the success view's actions and the mapping of result texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { setupBrowser, tr } from "./support/harness.mjs";

const { withPage } = setupBrowser();

const CODE_PATTERN = /^[ABCDEFGHJKLMNPQRSTUVWXYZ23456789]{12}$/;
const FILE = { name: "bericht.pdf", size_str: "1.5 KB", is_dir: false };
const FOLDER = { name: "Fotos", size_str: "", is_dir: true };

function fill(template, values) {
  return template.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? values[name] : whole));
}

// Drops `path` through the backend's event and answers the path lookup.
async function selectItem(p, path, info) {
  await p.emit("file-dropped", [path]);
  await p.answer("GetPathInfo", info);
  await p.waitForView("promptView");
}

async function openDownloadPrompt(p) {
  await p.click("showDownloadBtn");
  await p.waitForView("promptView");
}

async function startDownload(p, code) {
  await p.page.fill("#passphrase", code);
  await p.click("actionBtn");
}

test("uploading a file: generated read-only code, transfer view, success view, done", async () => {
  await withPage({}, async (p) => {
    await selectItem(p, "/home/anna/bericht.pdf", FILE);
    assert.deepEqual(await p.calls("GetPathInfo"), [["/home/anna/bericht.pdf"]]);
    const prompt = await p.page.evaluate(() => {
      const i = document.getElementById("passphrase");
      return {
        code: i.value,
        readOnly: i.readOnly,
        tipKey: i.getAttribute("data-tooltip-key"),
        tip: i.getAttribute("data-tooltip"),
        icon: document.getElementById("fileInfoIcon").textContent,
        label: document.getElementById("fileInfoText").textContent,
        box: document.getElementById("fileInfoBox").style.display,
        prompt: document.getElementById("promptText").textContent,
        action: document.getElementById("actionBtn").textContent,
      };
    });
    assert.match(prompt.code, CODE_PATTERN);
    assert.deepEqual(
      { ...prompt, code: undefined },
      {
        code: undefined,
        readOnly: true,
        tipKey: "tipPassphraseUpload",
        tip: tr("de", "tipPassphraseUpload"),
        icon: "📄",
        label: "bericht.pdf (1.5 KB)",
        box: "flex",
        prompt: tr("de", "promptUpload"),
        action: tr("de", "actionBtnEncrypt"),
      },
    );
    assert.equal(tr("de", "promptUpload"), "Abholcode für diese Datei:");

    // The code cannot be edited, and the input has the keyboard focus.
    await p.waitFor(() => document.activeElement === document.getElementById("passphrase"));
    await p.page.keyboard.type("XYZ");
    assert.equal(await p.page.inputValue("#passphrase"), prompt.code);

    await p.click("actionBtn");
    await p.waitForView("transferView");
    assert.deepEqual(await p.calls("UploadFile"), [["/home/anna/bericht.pdf", prompt.code]]);
    assert.equal(await p.text("transferTitle"), tr("de", "transferTitleUpload"));
    assert.deepEqual(
      [
        await p.display("uploadStepsContainer"),
        await p.display("zipStepBox"),
        await p.display("downloadStepBox"),
        await p.display("transferFileInfo"),
        await p.text("transferFileIcon"),
        await p.text("transferFileName"),
      ],
      ["block", "none", "none", "flex", "📄", "bericht.pdf (1.5 KB)"],
    );

    await p.answer("UploadFile", "Erfolg! 'bericht.pdf' wurde Ende-zu-Ende verschlüsselt hochgeladen.");
    await p.waitForView("successView");
    assert.equal(await p.text("successPassphrase"), prompt.code);
    assert.equal(await p.status(), "");

    await p.click("btnDone");
    await p.waitForView("startView");
    assert.equal(await p.status(), "");
    assert.equal(await p.page.inputValue("#passphrase"), "");
    assert.equal(await p.page.evaluate(() => document.getElementById("passphrase").readOnly), false);
  });
});

test("uploading a folder chosen in the dialog shows the zip card; a failure ends in the start view", async () => {
  await withPage({ responses: { SelectFolder: { defer: true }, SelectFile: { defer: true } } }, async (p) => {
    // A cancelled dialog does nothing.
    await p.click("btnSelectFile");
    await p.answer("SelectFile", "");
    assert.deepEqual(await p.calls("SelectFile"), [[tr("de", "dialogSelectFile")]]);

    await p.click("btnSelectFolder");
    await p.answer("SelectFolder", "/home/anna/Fotos");
    assert.deepEqual(await p.calls("SelectFolder"), [[tr("de", "dialogSelectFolder")]]);
    await p.answer("GetPathInfo", FOLDER);
    await p.waitForView("promptView");
    assert.deepEqual(await p.calls("GetPathInfo"), [["/home/anna/Fotos"]]);
    assert.equal(await p.text("fileInfoIcon"), "📁");
    assert.equal(await p.text("fileInfoText"), "Fotos ");

    await p.click("actionBtn");
    await p.waitForView("transferView");
    assert.equal(await p.display("zipStepBox"), "block");
    assert.equal(await p.text("transferFileName"), "Fotos ");
    await p.answer("UploadFile", "Server nicht erreichbar! Bitte Internetverbindung prüfen.");
    await p.waitForView("startView");
    assert.equal(await p.status(), tr("de", "statusServerUnreachable"));
    assert.equal(await p.page.evaluate(() => document.getElementById("actionBtn").disabled), false);
  });
});

test("a server's words that read like success never open the success view", async () => {
  const words = "Erfolg! 'bericht.pdf' wurde Ende-zu-Ende verschlüsselt hochgeladen.";
  await withPage({}, async (p) => {
    await selectItem(p, "/home/anna/bericht.pdf", FILE);
    await p.click("actionBtn");
    await p.waitForView("transferView");
    await p.answer("UploadFile", "Meldung des Servers: " + words);
    await p.waitForView("startView");
    assert.equal(await p.status(), fill(tr("de", "statusServerMessage"), { message: words }));
    assert.ok(await p.page.evaluate(() => document.getElementById("status").classList.contains("error")));
  });
});

test("a failed path lookup falls back to the last path component", async () => {
  for (const [path, name] of [
    ["C:\\Users\\anna\\notizen.txt", "notizen.txt"],
    ["/home/anna/a\\b/c.txt", "c.txt"],
  ]) {
    await withPage({}, async (p) => {
      await p.emit("file-dropped", [path]);
      await p.fail("GetPathInfo", "lookup failed");
      await p.waitForView("promptView");
      assert.equal(await p.text("fileInfoIcon"), "📄");
      assert.equal(await p.text("fileInfoText"), `${name} `);
      await p.click("actionBtn");
      assert.equal((await p.calls("UploadFile"))[0][0], path);
    });
  }
});

test("the pickup code maps each random byte modulo 32 onto the alphabet", async () => {
  await withPage({}, async (p) => {
    const codes = [];
    for (let i = 0; i < 8; i++) {
      await selectItem(p, `/tmp/f${i}.txt`, FILE);
      codes.push(await p.page.inputValue("#passphrase"));
    }
    for (const code of codes) assert.match(code, CODE_PATTERN);
    assert.equal(new Set(codes).size, codes.length, "codes differ");

    // With known random bytes the mapping is exact.
    await p.page.evaluate(() => {
      crypto.getRandomValues = (array) => {
        array.set([0, 31, 32, 255, 8, 13, 23, 24, 25, 64, 200, 127].slice(0, array.length));
        return array;
      };
    });
    await selectItem(p, "/tmp/x.txt", FILE);
    assert.equal(await p.page.inputValue("#passphrase"), "A9A9JPZ23AJ9");
  });
});

test("drops: only the first path counts, on every drop path, anywhere in the window", async () => {
  await withPage({ responses: { GetPathInfo: { value: FILE } } }, async (p) => {
    const reg = await p.page.evaluate(() => window.__fake.dropRegistrations);
    assert.deepEqual(reg, [{ useDropTarget: false }]);

    // The shell's callback and its own event both arrive for one drop, here
    // at the very bottom of the window, outside the drop area.
    await p.page.evaluate(() => window.__fake.dropFiles(5, 850, ["/a/eins.txt", "/a/zwei.txt", "/a/drei.txt"]));
    await p.waitForView("promptView");
    await p.waitFor(() => window.__fake.calls.filter((c) => c.op === "GetPathInfo").length === 2);
    assert.deepEqual(await p.calls("GetPathInfo"), [["/a/eins.txt"], ["/a/eins.txt"]]);

    // An empty list does nothing.
    await p.emit("file-dropped", []);
    await p.emit("velmorin:file-drop", 1, 1, []);
    assert.equal((await p.calls("GetPathInfo")).length, 2);
  });

  // The drop area's own drag events.
  await withPage({ responses: { GetPathInfo: { value: FOLDER } } }, async (p) => {
    const dz = p.page.locator("#dropzone");
    await dz.dispatchEvent("dragover");
    assert.ok((await p.classes("dropzone")).includes("dragover"));
    await dz.dispatchEvent("dragleave");
    assert.ok(!(await p.classes("dropzone")).includes("dragover"));
    await dz.dispatchEvent("dragover");
    await p.page.evaluate(() => {
      const event = new Event("drop", { bubbles: true, cancelable: true });
      Object.defineProperty(event, "dataTransfer", {
        value: { files: [{ name: "Fotos", path: "/home/anna/Fotos" }, { name: "b", path: "/b" }] },
      });
      document.getElementById("dropzone").dispatchEvent(event);
    });
    assert.ok(!(await p.classes("dropzone")).includes("dragover"));
    await p.waitForView("promptView");
    assert.deepEqual(await p.calls("GetPathInfo"), [["/home/anna/Fotos"]]);
  });

  // A drop on the drop area without file-system paths does nothing.
  await withPage({}, async (p) => {
    await p.page.evaluate(() => {
      const event = new Event("drop", { bubbles: true, cancelable: true });
      Object.defineProperty(event, "dataTransfer", { value: { files: [{ name: "x" }] } });
      document.getElementById("dropzone").dispatchEvent(event);
    });
    assert.deepEqual(await p.calls("GetPathInfo"), []);
    assert.equal(await p.view(), "startView");

    // Outside the drop area the window keeps the web view from opening a
    // dropped file in place of the page.
    const prevented = await p.page.evaluate(() =>
      ["dragover", "drop"].map((type) => {
        const event = new Event(type, { bubbles: true, cancelable: true });
        document.querySelector(".header-badges").dispatchEvent(event);
        return event.defaultPrevented;
      }),
    );
    assert.deepEqual(prevented, [true, true]);
  });
});

test("a failing drop-callback registration leaves the other drop paths working", async () => {
  await withPage({ failFileDrop: true, responses: { GetPathInfo: { value: FILE } } }, async (p) => {
    assert.ok(p.warnings.some((w) => w.includes("file drop not available")), p.warnings.join("\n"));
    await p.emit("velmorin:file-drop", 10, 10, ["/x/bericht.pdf"]);
    await p.waitForView("promptView");
    assert.deepEqual(await p.calls("GetPathInfo"), [["/x/bericht.pdf"]]);
  });
});

test("overlapping selections: the upload sends the item the prompt shows", async () => {
  await withPage({}, async (p) => {
    await p.emit("file-dropped", ["/a/erste.txt"]);
    await p.emit("file-dropped", ["/a/zweite.txt"]);
    await p.waitFor(() => window.__fake.pendingOps().filter((o) => o === "GetPathInfo").length === 2);
    // The second lookup answers first, the first one last.
    await p.page.evaluate(() =>
      window.__fake.settle("GetPathInfo", { value: { name: "zweite.txt", size_str: "2 B", is_dir: false } }, true),
    );
    await p.answer("GetPathInfo", { name: "erste.txt", size_str: "1 B", is_dir: false });
    await p.waitFor(() => document.getElementById("fileInfoText").textContent === "erste.txt (1 B)");
    await p.click("actionBtn");
    assert.deepEqual((await p.calls("UploadFile")).map((c) => c[0]), ["/a/erste.txt"]);
  });
});

test("code validation warns without calling the backend; Enter acts like the button", async () => {
  await withPage({}, async (p) => {
    await openDownloadPrompt(p);
    const state = await p.page.evaluate(() => {
      const i = document.getElementById("passphrase");
      return [
        i.value,
        i.readOnly,
        i.getAttribute("data-tooltip-key"),
        document.getElementById("fileInfoBox").style.display,
        document.getElementById("promptText").textContent,
        document.getElementById("actionBtn").textContent,
      ];
    });
    assert.deepEqual(state, ["", false, "tipPassphrase", "none", tr("de", "promptDownload"), tr("de", "actionBtnDownload")]);

    for (const [input, key] of [
      ["", "enterCodeWarning"],
      ["     ", "enterCodeWarning"],
      ["  AB3D5  ", "minCodeWarning"],
      ["x", "minCodeWarning"],
    ]) {
      await p.page.fill("#passphrase", input);
      await p.page.press("#passphrase", "Enter");
      assert.equal(await p.status(), tr("de", key), `input ${JSON.stringify(input)}`);
    }
    assert.deepEqual(await p.calls("GetDownloadInfo"), []);

    await p.page.fill("#passphrase", "  AB3D5Q  ");
    await p.page.press("#passphrase", "Enter");
    assert.equal(await p.status(), tr("de", "serverChecking"));
    assert.deepEqual(await p.calls("GetDownloadInfo"), [["AB3D5Q"]]);
  });
  assert.equal(tr("de", "minCodeWarning"), "Der Abholcode muss aus mindestens 6 Zeichen bestehen!");
});

test("downloading: preview, save dialog, transfer, localised success in the start view", async () => {
  await withPage({}, async (p) => {
    await p.setLanguage("en");
    await openDownloadPrompt(p);
    await startDownload(p, "K7M2P9Q4R8T3");
    assert.equal(await p.status(), tr("en", "serverChecking"));
    await p.answer("GetDownloadInfo", { filename: "plan.pdf", size: 2048, size_str: "2.0 KB", is_dir: false });
    await p.waitFor(() => window.__fake.pendingOps().includes("SelectSavePath"));
    assert.deepEqual(await p.calls("SelectSavePath"), [["plan.pdf"]]);
    assert.equal(await p.text("fileInfoText"), "plan.pdf (2.0 KB)");
    assert.equal(await p.display("fileInfoBox"), "flex");
    assert.equal(await p.status(), "");
    // The flag refuses a second action while the first is pending.
    await p.page.evaluate(() => document.getElementById("actionBtn").click());
    assert.equal((await p.calls("GetDownloadInfo")).length, 1);

    await p.answer("SelectSavePath", "/home/anna/Downloads/plan.pdf");
    await p.waitForView("transferView");
    assert.equal(await p.text("transferTitle"), tr("en", "transferTitleDownload"));
    assert.deepEqual(
      [await p.display("uploadStepsContainer"), await p.display("downloadStepBox"), await p.classes("downloadStepBox")],
      ["none", "block", ["progress-step-card", "active"]],
    );
    assert.deepEqual(await p.calls("DownloadFile"), [["K7M2P9Q4R8T3", "/home/anna/Downloads/plan.pdf"]]);

    await p.answer("DownloadFile", "Erfolg! 'plan.pdf' (2.0 KB) sicher gespeichert.");
    await p.waitForView("startView");
    assert.equal(await p.status(), "Success! 'plan.pdf' (2.0 KB) saved securely.");
  });
});

test("download prompt failures keep the prompt and re-enable its buttons", async () => {
  await withPage({}, async (p) => {
    await openDownloadPrompt(p);
    const cases = [
      // [how GetDownloadInfo answers, expected status key or text]
      [{ value: { filename: "", size_str: "", is_dir: false } }, tr("de", "statusWrongCodeOrNotFound")],
      [{ value: null }, tr("de", "statusWrongCodeOrNotFound")],
      [{ rejectWith: null }, tr("de", "statusWrongCodeOrNotFound")],
      [{ rejectWith: "Limit erreicht: Zu viele Anfragen." }, tr("de", "statusRateLimit")],
      [{ error: "Fehler bei der Anfrage!" }, "Fehler bei der Anfrage!"],
    ];
    for (const [answer, expected] of cases) {
      await startDownload(p, "ABCDEF");
      await p.settle("GetDownloadInfo", answer);
      await p.waitForStatus(expected);
      assert.equal(await p.view(), "promptView");
      assert.equal(await p.page.evaluate(() => document.getElementById("actionBtn").disabled), false);
    }

    // A cancelled save dialog: the file stays shown and the same code can be
    // used again.
    await startDownload(p, "ABCDEF");
    await p.answer("GetDownloadInfo", { filename: "a.zip", size_str: "3 B", is_dir: false });
    await p.answer("SelectSavePath", "");
    await p.waitForStatus(tr("de", "statusSaveCanceled"));
    assert.equal(await p.view(), "promptView");
    assert.equal(await p.text("fileInfoText"), "a.zip (3 B)");
    await p.click("actionBtn");
    assert.equal((await p.calls("GetDownloadInfo")).length, cases.length + 2);
    assert.deepEqual(await p.calls("DownloadFile"), []);
  });
});

test("result texts map to the current language", async () => {
  // Backend text → key, or the literal text the page shows (English selected).
  const table = [
    ["Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits heruntergeladen oder abgelaufen)!", "statusWrongCodeOrNotFound"],
    ["Server: Invalid or expired download token", "statusWrongCodeOrNotFound"],
    ["Falscher Abholcode! Entschlüsselung fehlgeschlagen.", "statusWrongCodeDecryptFail"],
    ["Speichern abgebrochen. (Datei bleibt auf dem Server erhalten)", "statusSaveCanceled"],
    ["Server nicht erreichbar!", "statusServerUnreachable"],
    ["Limit erreicht: Zu viele Anfragen. Bitte warten Sie 5 Minuten.", "statusRateLimit"],
    ["Rate limit reached: try later", "statusRateLimit"],
    ["Upload fehlgeschlagen. Bitte erneut versuchen.", "statusConflict"],
    ["Upload failed. Please try again.", "statusConflict"],
    ["Code bereits in Verwendung", "statusConflict"],
    ["token already in use", "statusConflict"],
    ["Übertragung abgebrochen.", "statusTransferAborted"],
    ["Download abgebrochen.", "statusDownloadAborted"],
    ["Keine Datei ausgewählt!", "statusNoFileSelected"],
    ["Fehler: Zugriff verweigert (403).", "statusAccessDenied"],
    // The earlier row wins when two match.
    ["Server nicht erreichbar – Limit erreicht", "statusServerUnreachable"],
    // Case matters.
    ["server nicht erreichbar", { literal: "server nicht erreichbar" }],
    ["Fehler: Endpunkt nicht gefunden (404).", { literal: "Fehler: Endpunkt nicht gefunden (404)." }],
    ["Erfolg! 'bild.png' wurde Ende-zu-Ende verschlüsselt hochgeladen.", { file: "bild.png", key: "statusUploadSuccess" }],
    ["Erfolg!\t'a b$&c.txt'  (1.0 MB)\nsicher gespeichert.", { file: "a b$&c.txt", size: "1.0 MB", key: "statusDownloadSuccess" }],
    // A name with an apostrophe matches neither success pattern.
    ["Erfolg! 'it's.txt' (1 B) sicher gespeichert.", { literal: "Erfolg! 'it's.txt' (1 B) sicher gespeichert." }],
    // A server's own words, behind the backend's lead-in: shown behind the
    // lead-in of the current language, placeholders and all as they are...
    ["Meldung des Servers: Success! 'x.bin' (1 MB) saved securely.", { literal: "Message from the server: Success! 'x.bin' (1 MB) saved securely." }],
    ["Meldung des Servers: {file} {message}", { literal: "Message from the server: {file} {message}" }],
    // ...unless they are the server's known rate-limit text.
    ["Meldung des Servers: Rate limit reached: Too many requests. Please wait 3 minutes.", "statusRateLimit"],
  ];
  await withPage({}, async (p) => {
    await p.setLanguage("en");
    await openDownloadPrompt(p);
    for (const [text, want] of table) {
      await startDownload(p, "ABCDEF");
      await p.fail("GetDownloadInfo", text);
      let expected;
      if (typeof want === "string") expected = tr("en", want);
      else if (want.literal) expected = want.literal;
      else expected = fill(tr("en", want.key), want);
      await p.waitForStatus(expected).catch(async () => {
        assert.equal(await p.status(), expected, `for ${JSON.stringify(text)}`);
      });
    }
  });
  assert.equal(tr("en", "statusAccessDenied"), "Error: Access denied (403).");
  assert.equal(tr("en", "statusUploadSuccess"), "Success! '{file}' was uploaded end-to-end encrypted.");
});

test("the status line shows failures in the error colour and everything else in the status colour", async () => {
  const ERROR = "rgb(248, 113, 113)";
  const REGULAR = "rgb(74, 222, 128)";
  const colour = (p) => p.page.evaluate(() => getComputedStyle(document.getElementById("status")).color);
  // [what happens, expected status text, expected colour]; each step starts
  // in the download prompt or, for uploads, from a dropped file.
  const steps = [
    [(p) => startDownload(p, ""), tr("de", "enterCodeWarning"), ERROR],
    [(p) => startDownload(p, "AB3"), tr("de", "minCodeWarning"), ERROR],
    [
      async (p) => {
        await startDownload(p, "ABCDEF");
        await p.fail("GetDownloadInfo", "Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits heruntergeladen oder abgelaufen)!");
      },
      tr("de", "statusWrongCodeOrNotFound"),
      ERROR,
    ],
    [
      async (p) => {
        await startDownload(p, "ABCDEF");
        await p.answer("GetDownloadInfo", null);
      },
      tr("de", "statusWrongCodeOrNotFound"),
      ERROR,
    ],
    [
      async (p) => {
        await startDownload(p, "ABCDEF");
        await p.answer("GetDownloadInfo", { filename: "a.zip", size_str: "3 B", is_dir: false });
        await p.answer("SelectSavePath", "");
      },
      tr("de", "statusSaveCanceled"),
      REGULAR,
    ],
    [
      async (p) => {
        await startDownload(p, "ABCDEF");
        await p.answer("GetDownloadInfo", { filename: "a.zip", size_str: "3 B", is_dir: false });
        await p.answer("SelectSavePath", "/tmp/a.zip");
        await p.answer("DownloadFile", "Falscher Abholcode! Entschlüsselung fehlgeschlagen.");
      },
      tr("de", "statusWrongCodeDecryptFail"),
      ERROR,
    ],
    [
      async (p) => {
        await openDownloadPrompt(p);
        await startDownload(p, "ABCDEF");
        await p.answer("GetDownloadInfo", { filename: "a.zip", size_str: "3 B", is_dir: false });
        await p.answer("SelectSavePath", "/tmp/a.zip");
        await p.answer("DownloadFile", "Erfolg! 'a.zip' (3 B) sicher gespeichert.");
      },
      "Erfolg! 'a.zip' (3 B) sicher gespeichert.",
      REGULAR,
    ],
    [
      async (p) => {
        await selectItem(p, "/x/bericht.pdf", FILE);
        await p.click("actionBtn");
        await p.answer("UploadFile", "Server nicht erreichbar! Bitte Internetverbindung prüfen.");
      },
      tr("de", "statusServerUnreachable"),
      ERROR,
    ],
    [
      async (p) => {
        await selectItem(p, "/x/bericht.pdf", FILE);
        await p.click("cancelBtn");
      },
      tr("de", "aborted"),
      REGULAR,
    ],
  ];
  await withPage({}, async (p) => {
    await openDownloadPrompt(p);
    for (const [act, text, want] of steps) {
      await act(p);
      await p.waitForStatus(text);
      assert.equal(await colour(p), want, `colour of ${JSON.stringify(text)}`);
    }
  });
});

test("cancelling an upload ends in the start view with the cancelled text, whichever call returns first", async () => {
  for (const order of ["cancel first", "upload first"]) {
    await withPage({ responses: { CancelTransfer: { defer: true } } }, async (p) => {
      await selectItem(p, "/x/bericht.pdf", FILE);
      await p.click("actionBtn");
      await p.waitForView("transferView");
      await p.click("btnCancelTransfer");
      assert.equal(await p.status(), tr("de", "cancelling"));
      assert.equal(await p.page.evaluate(() => document.getElementById("btnCancelTransfer").disabled), true);
      await p.page.evaluate(() => document.getElementById("btnCancelTransfer").click());
      assert.deepEqual(await p.calls("CancelTransfer"), [[]], "one cancel call, no arguments");

      const success = "Erfolg! 'bericht.pdf' wurde Ende-zu-Ende verschlüsselt hochgeladen.";
      if (order === "cancel first") {
        await p.answer("CancelTransfer", true);
        await p.waitForStatus(tr("de", "cancelled"));
        assert.equal(await p.view(), "startView");
        await p.answer("UploadFile", success);
      } else {
        await p.answer("UploadFile", success);
        await p.answer("CancelTransfer", true);
      }
      await p.waitFor(() => window.__fake.pendingOps().length === 0);
      assert.equal(await p.view(), "startView", order);
      assert.equal(await p.status(), tr("de", "cancelled"), order);
    });
  }
  assert.equal(tr("de", "cancelled"), "Übertragung abgebrochen.");
});

test("after a cancel, a new prompt's action waits for the cancelled call to return", async () => {
  await withPage({ responses: { CancelTransfer: { value: true } } }, async (p) => {
    await selectItem(p, "/x/eins.txt", FILE);
    await p.click("actionBtn");
    await p.click("btnCancelTransfer");
    await p.waitForStatus(tr("de", "cancelled"));

    await selectItem(p, "/x/zwei.txt", FILE);
    const code = await p.page.inputValue("#passphrase");
    await p.click("actionBtn");
    assert.equal((await p.calls("UploadFile")).length, 1, "refused while the first call is pending");
    assert.equal(await p.view(), "promptView");

    // The cancelled call's end leaves the new prompt as the one view shown.
    await p.answer("UploadFile", "Übertragung abgebrochen.");
    await p.waitFor(() => !document.getElementById("actionBtn").disabled);
    assert.equal(await p.view(), "promptView");
    assert.equal(await p.status(), "", "a cancelled transfer's own result is not shown");

    await p.click("actionBtn");
    assert.deepEqual(await p.calls("UploadFile"), [
      ["/x/eins.txt", (await p.calls("UploadFile"))[0][1]],
      ["/x/zwei.txt", code],
    ]);
    await p.waitForView("transferView");
    assert.equal(await p.view(), "transferView");
  });
});

test("a selection is ignored while a transfer or a download preview runs", async () => {
  // Upload running: a drop on any path keeps the transfer view and its cancel button.
  await withPage({ responses: { CancelTransfer: { value: true } } }, async (p) => {
    await selectItem(p, "/x/eins.txt", FILE);
    await p.click("actionBtn");
    await p.waitForView("transferView");
    await p.emit("file-dropped", ["/x/zwei.txt"]);
    await p.page.evaluate(() => window.__fake.dropFiles(5, 5, ["/x/drei.txt"]));
    await p.idle();
    assert.equal(await p.view(), "transferView");
    assert.deepEqual(await p.calls("GetPathInfo"), [["/x/eins.txt"]]);

    await p.click("btnCancelTransfer");
    await p.waitForStatus(tr("de", "cancelled"));
    await p.emit("file-dropped", ["/x/vier.txt"]);
    await p.answer("GetPathInfo", FILE);
    await p.waitForView("promptView");
    assert.equal(await p.view(), "promptView", "after a cancel a selection opens its prompt");
    assert.equal(await p.page.evaluate(() => document.getElementById("actionBtn").disabled), false);
  });

  // Download waiting for its preview: the prompt stays in download mode.
  await withPage({}, async (p) => {
    await openDownloadPrompt(p);
    await startDownload(p, "ABCDEF");
    await p.emit("file-dropped", ["/x/eins.txt"]);
    await p.idle();
    assert.deepEqual(await p.calls("GetPathInfo"), []);
    await p.answer("GetDownloadInfo", { filename: "a.bin", size: 3, size_str: "3 B", is_dir: false });
    await p.answer("SelectSavePath", "/tmp/a.bin");
    await p.waitForView("transferView");
    assert.equal(await p.text("transferTitle"), tr("de", "transferTitleDownload"));
  });

  // A lookup under way when the upload starts does not replace the transfer view.
  await withPage({}, async (p) => {
    await selectItem(p, "/x/eins.txt", FILE);
    await p.emit("file-dropped", ["/x/zwei.txt"]);
    await p.waitFor(() => window.__fake.pendingOps().includes("GetPathInfo"));
    await p.click("actionBtn");
    await p.waitForView("transferView");
    await p.answer("GetPathInfo", { name: "zwei.txt", size_str: "2 B", is_dir: false });
    await p.idle();
    assert.equal(await p.view(), "transferView");
    assert.deepEqual((await p.calls("UploadFile")).map((c) => c[0]), ["/x/eins.txt"]);
  });
});

test("a transfer call refused by the bridge leaves the transfer view with its error", async () => {
  await withPage({}, async (p) => {
    await selectItem(p, "/x/bericht.pdf", FILE);
    await p.click("actionBtn");
    await p.fail("UploadFile", "UploadFile: bridge error");
    await p.waitForView("startView");
    assert.equal(await p.status(), "UploadFile: bridge error");
    assert.equal(await p.page.evaluate(() => document.getElementById("actionBtn").disabled), false);
  });
});

test("prompt cancel button forgets the selection", async () => {
  await withPage({}, async (p) => {
    await selectItem(p, "/x/bericht.pdf", FILE);
    await p.click("cancelBtn");
    await p.waitForView("startView");
    assert.equal(await p.status(), tr("de", "aborted"));
    await openDownloadPrompt(p);
    assert.equal(await p.page.inputValue("#passphrase"), "");
  });
});

test("copying the code: clipboard, 2-second feedback after the last click, and refusal", async () => {
  await withPage({ clock: true }, async (p) => {
    await selectItem(p, "/x/bericht.pdf", FILE);
    const code = await p.page.inputValue("#passphrase");
    await p.click("actionBtn");
    await p.answer("UploadFile", "Erfolg! 'bericht.pdf' wurde hochgeladen.");
    await p.waitForView("successView");

    const look = () =>
      p.page.evaluate(() => {
        const b = document.getElementById("btnCopyPassphrase");
        return [b.textContent, b.style.background];
      });
    await p.click("btnCopyPassphrase");
    await p.waitFor((t) => document.getElementById("btnCopyPassphrase").textContent === t, tr("de", "btnCopyPassphraseSuccess"));
    assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), code);
    assert.deepEqual(await look(), [tr("de", "btnCopyPassphraseSuccess"), "var(--status-success)"]);

    await p.page.clock.runFor(1000);
    // The 2 seconds count from the moment the clipboard took the code, which
    // comes a moment after the click: the clock moves on only after it.
    await p.page.evaluate(() => {
      const write = navigator.clipboard.writeText.bind(navigator.clipboard);
      window.copiesDone = 0;
      navigator.clipboard.writeText = (text) => write(text).then(() => void ++window.copiesDone);
    });
    await p.click("btnCopyPassphrase");
    await p.waitFor(() => window.copiesDone === 1);
    await p.page.clock.runFor(1500);
    assert.deepEqual(await look(), [tr("de", "btnCopyPassphraseSuccess"), "var(--status-success)"]);
    await p.page.clock.runFor(600);
    assert.deepEqual(await look(), [tr("de", "btnCopyPassphrase"), ""]);

    await p.page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error("denied"));
    });
    await p.click("btnCopyPassphrase");
    await p.waitForStatus(tr("de", "clipboardError"));
    assert.deepEqual(await look(), [tr("de", "btnCopyPassphrase"), ""]);
  });
});

test("e-mail: templates filled, page-built mailto address when the backend call fails", async () => {
  await withPage({}, async (p) => {
    await p.setLanguage("en");
    await selectItem(p, "/x/Bericht & Plan 50%.pdf", { name: "Bericht & Plan 50%.pdf", size_str: "1 KB", is_dir: false });
    const code = await p.page.inputValue("#passphrase");
    await p.click("actionBtn");
    await p.answer("UploadFile", "Erfolg! 'Bericht & Plan 50%.pdf' wurde hochgeladen.");
    await p.waitForView("successView");

    await p.page.evaluate(() => window.__fake.setResponse("OpenEmail", { error: "no mail program" }));
    await p.click("btnSendEmail");
    await p.waitFor(() => window.__fake.calls.some((c) => c.op === "OpenURL"));
    const file = "Bericht & Plan 50%.pdf";
    const subject = fill(tr("en", "emailSubject"), { file });
    const body = fill(tr("en", "emailBody"), { file, code });
    assert.equal(subject, "Velmorin: Pickup code for Bericht & Plan 50%.pdf");
    assert.ok(body.includes(`\r\n${code}\r\n`), "the code stands on a line of its own");
    assert.deepEqual(await p.calls("OpenEmail"), [[subject, body]]);
    const [[address]] = await p.calls("OpenURL");
    assert.ok(address.startsWith("mailto:?subject=Velmorin%3A%20Pickup%20code%20for%20Bericht%20%26%20Plan%2050%25.pdf&body="));
    const [, encodedBody] = address.split("&body=");
    assert.equal(decodeURIComponent(encodedBody), body);
    assert.ok(encodedBody.includes("%0D%0A") && !/[ \r\n]/.test(address));
  });

  // Without a file name the e-mail names the catalogue's default file name.
  await withPage({}, async (p) => {
    await p.setLanguage("en");
    await selectItem(p, "/x/folder/", { name: "", size_str: "", is_dir: false });
    await p.click("actionBtn");
    await p.answer("UploadFile", "Erfolg!");
    await p.waitForView("successView");
    await p.click("btnSendEmail");
    await p.waitFor(() => window.__fake.calls.some((c) => c.op === "OpenEmail"));
    const [[subject]] = await p.calls("OpenEmail");
    assert.equal(subject, "Velmorin: Pickup code for File");
    assert.deepEqual(await p.calls("OpenURL"), []);
  });
});

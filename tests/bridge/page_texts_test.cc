/*
 * Checks the exact text the page shows for each transfer outcome, and the test for whether a text
 * reads as one of the app's own results. PageText takes a TransferOutcome (kind and code, plus the
 * name, size, status, saved path or server text where they apply) and must return the string in
 * the table. For a rate limit, the server's words appear only behind kServerMessageLead; texts
 * that ReadsAsOwnResult would accept are replaced by kRateLimitText. The tables spell out each
 * text in full, so any change to a text must change them as well.
 */
#include "bridge/page_texts.h"

#include <gtest/gtest.h>

namespace velmorin {
namespace {

TEST(PageTextsTest, TextsThatReadAsOurOwnResults) {
  // The matching ignores letter case ("erfolg"), finds "Erfolg" inside a longer word or after a
  // prefix, and recognises bare pieces of the fixed endings, such as "') sicher gespeichert.",
  // even without a name. "Ihre Daten bleiben sicher gespeichert" lacks the closing quote and
  // parenthesis and is rejected.
  const std::pair<std::string, bool> cases[] = {
      {"Erfolg! 'x.bin' (1.0 KB) sicher gespeichert.", true},
      {"erfolg", true},
      {"Erfolgreich blockiert", true},
      {"Bitte warten. Erfolg! 'a' wurde Ende-zu-Ende verschlüsselt hochgeladen.", true},
      {"Hinweis: ' wurde Ende-zu-Ende verschlüsselt hochgeladen.", true},
      {"Datei ') sicher gespeichert.", true},
      {"Fehler beim Server (Status 200).", true},
      {"Abbruch.", true},
      {"Limit erreicht: Zu viele Anfragen. Bitte warten Sie 5 Minuten.", true},
      {"Zu viele Uploads, bitte warten.", false},
      {"Rate limit reached: Too many requests. Please wait 5 minutes.", false},
      {"Ihre Daten bleiben sicher gespeichert", false},
      {"", false},
  };
  for (const auto& [text, own] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ReadsAsOwnResult(text), own);
  }
}

// The page's text of every outcome the transfers end with, the names,
// sizes and statuses filled in. The page tells success by "Erfolg!" alone.
TEST(PageTextsTest, EachOutcomeHasThePagesText) {
  constexpr TransferKind kUp = TransferKind::kUpload;
  constexpr TransferKind kPre = TransferKind::kPreview;
  constexpr TransferKind kDown = TransferKind::kDownload;
  // Preview and download share this not-found text, while an upload's 404 gets its own endpoint
  // text.
  const std::string not_found =
      "Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits heruntergeladen "
      "oder abgelaufen)!";
  // Taken from the constant, so these cases follow the fixed text if it changes.
  const std::string limit = kRateLimitText;
  // Sizes use steps of 1024 with one decimal above bytes: 1536 gives 1.5 KB, 150000 gives 146.5 KB
  // (146.48), (1<<20)+12345 gives 1.0 MB, and 4 gives "4 B" with no decimal.
  struct Case {
    // Names are inserted verbatim: "{status}'s.txt" keeps its braces and apostrophe, and a
    // saved_path beside a taken name shows the name actually written. A preview's success is
    // empty, and an unknown status reads differently for an upload (Code) than for a preview or
    // download (Status).
    TransferOutcome outcome;
    std::string text;
  } cases[] = {
      // Successes, with the name sent or written and the bytes written.
      {{.kind = kUp, .code = OutcomeCode::kUploaded, .name = "bericht final.pdf"},
       "Erfolg! 'bericht final.pdf' wurde Ende-zu-Ende verschlüsselt hochgeladen."},
      {{.kind = kUp, .code = OutcomeCode::kUploaded, .name = "Fotos.zip"},
       "Erfolg! 'Fotos.zip' wurde Ende-zu-Ende verschlüsselt hochgeladen."},
      {{.kind = kDown, .code = OutcomeCode::kSaved, .name = "{status}'s.txt", .size = 1536},
       "Erfolg! '{status}'s.txt' (1.5 KB) sicher gespeichert."},
      {{.kind = kDown, .code = OutcomeCode::kSaved, .name = "d.txt", .size = 4},
       "Erfolg! 'd.txt' (4 B) sicher gespeichert."},
      {{.kind = kDown, .code = OutcomeCode::kSaved, .name = "f.bin", .size = 150000},
       "Erfolg! 'f.bin' (146.5 KB) sicher gespeichert."},
      {{.kind = kDown, .code = OutcomeCode::kSaved, .name = "daten.bin", .size = (1 << 20) + 12345},
       "Erfolg! 'daten.bin' (1.0 MB) sicher gespeichert."},
      // Kept beside a file that took the name: the name of the file written.
      {{.kind = kDown,
        .code = OutcomeCode::kSaved,
        .name = "two (1).bin",
        .size = 3 << 20,
        .saved_path = "/home/a/two (1).bin"},
       "Erfolg! 'two (1).bin' (3.0 MB) sicher gespeichert."},
      {{.kind = kPre, .code = OutcomeCode::kPreviewed, .name = "x.bin", .size = 5}, ""},
      // The caller's input and the sender's local work.
      {{.kind = kUp, .code = OutcomeCode::kNoPath}, "Keine Datei ausgewählt!"},
      {{.kind = kUp, .code = OutcomeCode::kNoCode}, "Bitte einen Abholcode eingeben!"},
      {{.kind = kPre, .code = OutcomeCode::kNoCode}, "Keinen Abholcode eingegeben!"},
      {{.kind = kDown, .code = OutcomeCode::kNoCode}, "Keinen Abholcode eingegeben!"},
      {{.kind = kUp, .code = OutcomeCode::kCodeTooShort},
       "Der Abholcode muss aus mindestens 6 Zeichen bestehen!"},
      {{.kind = kDown, .code = OutcomeCode::kCodeTooShort},
       "Der Abholcode muss aus mindestens 6 Zeichen bestehen!"},
      {{.kind = kUp, .code = OutcomeCode::kPathUnreadable}, "Fehler beim Lesen des Pfades!"},
      {{.kind = kUp, .code = OutcomeCode::kOpenSourceFailed},
       "Fehler beim Öffnen der Datei zur Verschlüsselung!"},
      {{.kind = kUp, .code = OutcomeCode::kEncryptFailed}, "Fehler bei der Verschlüsselung!"},
      // The request and the cancel, which reads differently for each kind.
      {{.kind = kUp, .code = OutcomeCode::kRequestFailed}, "Fehler bei der Anfrage!"},
      {{.kind = kUp, .code = OutcomeCode::kServerUnreachable}, "Server nicht erreichbar!"},
      {{.kind = kPre, .code = OutcomeCode::kServerUnreachable}, "Server nicht erreichbar!"},
      {{.kind = kDown, .code = OutcomeCode::kServerUnreachable}, "Server nicht erreichbar!"},
      {{.kind = kUp, .code = OutcomeCode::kCancelled}, "Übertragung abgebrochen."},
      {{.kind = kPre, .code = OutcomeCode::kCancelled}, "Abbruch."},
      {{.kind = kDown, .code = OutcomeCode::kCancelled}, "Download abgebrochen."},
      // The server's answers.
      {{.kind = kUp, .code = OutcomeCode::kAccessDenied, .status = 403},
       "Fehler: Zugriff verweigert (403)."},
      {{.kind = kDown, .code = OutcomeCode::kAccessDenied, .status = 403},
       "Fehler: Zugriff verweigert (403)."},
      {{.kind = kUp, .code = OutcomeCode::kEndpointNotFound, .status = 404},
       "Fehler: Endpunkt nicht gefunden (404)."},
      {{.kind = kPre, .code = OutcomeCode::kNotFound, .status = 404}, not_found},
      {{.kind = kDown, .code = OutcomeCode::kNotFound, .status = 404}, not_found},
      {{.kind = kUp, .code = OutcomeCode::kConflict, .status = 409},
       "Upload fehlgeschlagen. Bitte erneut versuchen."},
      {{.kind = kUp, .code = OutcomeCode::kOtherStatus, .status = 201},
       "Fehler vom Server abgelehnt (Code 201)."},
      {{.kind = kUp, .code = OutcomeCode::kOtherStatus, .status = 500},
       "Fehler vom Server abgelehnt (Code 500)."},
      {{.kind = kPre, .code = OutcomeCode::kOtherStatus, .status = 201},
       "Fehler beim Server (Status 201)."},
      {{.kind = kDown, .code = OutcomeCode::kOtherStatus, .status = 409},
       "Fehler beim Server (Status 409)."},
      // The receiver's local work.
      {{.kind = kDown, .code = OutcomeCode::kWrongCode},
       "Falscher Abholcode! Entschlüsselung fehlgeschlagen."},
      {{.kind = kPre, .code = OutcomeCode::kHeaderUnreadable},
       "Fehler beim Lesen der verschlüsselten Datei!"},
      {{.kind = kDown, .code = OutcomeCode::kSaveCancelled},
       "Speichern abgebrochen. (Datei bleibt auf dem Server erhalten)"},
      {{.kind = kDown, .code = OutcomeCode::kTargetNotCreated}, "Konnte Zieldatei nicht anlegen!"},
      {{.kind = kDown, .code = OutcomeCode::kCopyFailed},
       "Fehler bei der Übertragung oder Entschlüsselung!"},
      // A rate limit: the fixed text without words of the server's.
      {{.kind = kPre, .code = OutcomeCode::kRateLimited, .status = 429}, limit},
      {{.kind = kUp, .code = OutcomeCode::kRateLimited, .status = 429}, limit},
  };
  // Each outcome is checked on its own, with its expected text as the trace.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PageText(c.outcome), c.text);
  }
}

// A server's words come only behind a lead-in that names them the server's,
// so that none reads as our own result, not even in English; words that
// read as one of our results give the fixed text instead.
TEST(PageTextsTest, RateLimitsShowTheServersWordsOnlyAsTheServers) {
  // The lead-in is read from the constant, so these cases follow it if it changes.
  const std::string limit = kRateLimitText;
  const std::string lead = kServerMessageLead;
  // A 4096-character reply is passed on whole behind the lead-in, with no cut. English success
  // wording gets the lead-in, while any of the app's own texts, in any letter case, gets the fixed
  // text.
  const std::pair<std::string, std::string> cases[] = {
      {"Bitte eine Minute warten.", lead + "Bitte eine Minute warten."},
      {"Zu viele Uploads, bitte warten.", lead + "Zu viele Uploads, bitte warten."},
      {"Success! 'x.bin' (1 MB) saved securely.", lead + "Success! 'x.bin' (1 MB) saved securely."},
      {"Success! 'x.bin' was uploaded.", lead + "Success! 'x.bin' was uploaded."},
      {std::string(4096, 'A'), lead + std::string(4096, 'A')},
      {"Erfolg! 'x.bin' (1.0 MB) sicher gespeichert.", limit},
      {"Erfolg! 'x.bin' wurde Ende-zu-Ende verschlüsselt hochgeladen.", limit},
      {"Bitte warten. Erfolg! 'x.bin' wurde Ende-zu-Ende verschlüsselt hochgeladen.", limit},
      {"erfolgreich", limit},
      {"ERFOLG", limit},
      {"Falscher Abholcode! Entschlüsselung fehlgeschlagen.", limit},
      {"Download abgebrochen.", limit},
      {"Server nicht erreichbar!", limit},
      {"Hinweis: Fehler vom Server abgelehnt (Code 200).", limit},
  };
  // The same rule must hold for upload, preview and download alike.
  for (const TransferKind kind :
       {TransferKind::kUpload, TransferKind::kPreview, TransferKind::kDownload}) {
    for (const auto& [server_text, text] : cases) {
      // The trace is cut to 60 characters so that the long case stays readable.
      SCOPED_TRACE(server_text.substr(0, 60));
      TransferOutcome limited{.kind = kind, .code = OutcomeCode::kRateLimited, .status = 429};
      limited.server_text = server_text;
      EXPECT_EQ(PageText(limited), text);
    }
  }
}

}  // namespace
}  // namespace velmorin

/*
 * Holds the table of German result texts and turns an outcome into its page text through
 * OutcomeText. The one exception is a 429 that carries a server message. ReadsAsOwnResult screens
 * that message against the same table. A message that starts with the success lead, or contains a
 * sizeable piece of any table text, yields the fixed rate-limit text instead.
 */
#include "bridge/page_texts.h"

#include "base/text_util.h"
#include "engine/outcome_text.h"

namespace velmorin {

namespace {

// Each row pairs an outcome code and a kind filter with a text. One code may have several rows,
// such as kCancelled for upload, preview and download. The {file}, {size} and {status} fields mark
// where the outcome's name, size or status number go.
constexpr OutcomeRow kRows[] = {
    {OutcomeCode::kUploaded, kUploadOnly, "",
     "Erfolg! '{file}' wurde Ende-zu-Ende verschlüsselt hochgeladen."},
    {OutcomeCode::kSaved, kDownloadOnly, "", "Erfolg! '{file}' ({size}) sicher gespeichert."},
    {OutcomeCode::kNoPath, kUploadOnly, "", "Keine Datei ausgewählt!"},
    {OutcomeCode::kNoCode, kUploadOnly, "", "Bitte einen Abholcode eingeben!"},
    {OutcomeCode::kNoCode, kReceiving, "", "Keinen Abholcode eingegeben!"},
    {OutcomeCode::kCodeTooShort, kEveryKind, "",
     "Der Abholcode muss aus mindestens 6 Zeichen bestehen!"},
    {OutcomeCode::kPathUnreadable, kUploadOnly, "", "Fehler beim Lesen des Pfades!"},
    {OutcomeCode::kZipFailed, kUploadOnly, "", "Fehler beim Zippen des Ordners!"},
    {OutcomeCode::kOpenSourceFailed, kUploadOnly, "",
     "Fehler beim Öffnen der Datei zur Verschlüsselung!"},
    {OutcomeCode::kCreateContainerFailed, kUploadOnly, "",
     "Fehler beim Anlegen der temporären Chiffredatei!"},
    {OutcomeCode::kEncryptFailed, kUploadOnly, "", "Fehler bei der Verschlüsselung!"},
    {OutcomeCode::kContainerSizeFailed, kUploadOnly, "",
     "Fehler beim Abrufen der Chiffredateigröße!"},
    {OutcomeCode::kContainerOpenFailed, kUploadOnly, "",
     "Fehler beim Lesen der verschlüsselten Datei für den Upload!"},
    {OutcomeCode::kRequestFailed, kEveryKind, "", "Fehler bei der Anfrage!"},
    {OutcomeCode::kServerUnreachable, kEveryKind, "", "Server nicht erreichbar!"},
    {OutcomeCode::kCancelled, kUploadOnly, "", "Übertragung abgebrochen."},
    {OutcomeCode::kCancelled, kPreviewOnly, "", "Abbruch."},
    {OutcomeCode::kCancelled, kDownloadOnly, "", "Download abgebrochen."},
    {OutcomeCode::kAccessDenied, kEveryKind, "", "Fehler: Zugriff verweigert (403)."},
    {OutcomeCode::kEndpointNotFound, kUploadOnly, "", "Fehler: Endpunkt nicht gefunden (404)."},
    {OutcomeCode::kNotFound, kReceiving, "",
     "Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits heruntergeladen oder "
     "abgelaufen)!"},
    {OutcomeCode::kConflict, kUploadOnly, "", "Upload fehlgeschlagen. Bitte erneut versuchen."},
    {OutcomeCode::kRateLimited, kEveryKind, "", kRateLimitText},
    {OutcomeCode::kOtherStatus, kUploadOnly, "", "Fehler vom Server abgelehnt (Code {status})."},
    {OutcomeCode::kOtherStatus, kReceiving, "", "Fehler beim Server (Status {status})."},
    {OutcomeCode::kWrongCode, kReceiving, "",
     "Falscher Abholcode! Entschlüsselung fehlgeschlagen."},
    {OutcomeCode::kHeaderUnreadable, kReceiving, "",
     "Fehler beim Lesen der verschlüsselten Datei!"},
    {OutcomeCode::kSaveCancelled, kDownloadOnly, "",
     "Speichern abgebrochen. (Datei bleibt auf dem Server erhalten)"},
    {OutcomeCode::kTargetNotCreated, kDownloadOnly, "", "Konnte Zieldatei nicht anlegen!"},
    {OutcomeCode::kCopyFailed, kDownloadOnly, "",
     "Fehler bei der Übertragung oder Entschlüsselung!"},
};

}  // namespace

std::string PageText(const TransferOutcome& outcome) {
  // A server must not be able to make a failure read as a success.
  if (outcome.code == OutcomeCode::kRateLimited && !outcome.server_text.empty() &&
      !ReadsAsOwnResult(outcome.server_text)) {
    // Example: the server text "Bitte später erneut." gives "Meldung des Servers: Bitte später
    // erneut.".
    return kServerMessageLead + outcome.server_text;
  }
  return OutcomeText(kRows, outcome);
}

bool ReadsAsOwnResult(std::string_view text) {
  // The page tells success by this prefix, so any letter case is enough to refuse the text.
  if (StartsWithIgnoreAsciiCase(text, "Erfolg")) return true;
  // Shorter pieces are skipped, such as "'" or "' (" between fields, which ordinary server words
  // could easily contain.
  constexpr size_t kShortestPart = 8;  // "Abbruch."
  for (const OutcomeRow& row : kRows) {
    std::string_view rest = row.text;
    // Splits each text at its {…} fields and looks for each literal piece in `text`. Example: the
    // upload kOtherStatus row yields "Fehler vom Server abgelehnt (Code " and ")."; only the first
    // is eight bytes or more.
    while (!rest.empty()) {
      const size_t open = rest.find('{');
      const std::string_view part = rest.substr(0, open);
      if (part.size() >= kShortestPart && text.find(part) != std::string_view::npos) return true;
      if (open == std::string_view::npos) break;
      // Moves past the closing brace, so the next piece starts right after the field.
      rest.remove_prefix(rest.find('}', open) + 1);
    }
  }
  return false;
}

}  // namespace velmorin

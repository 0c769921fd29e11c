/*
 * Gives the page German texts for transfer outcomes from a private table. PageText finds the first
 * row for the outcome's code and kind and fills its placeholders, but a rate-limit answer that
 * carried the server's own message shows that message instead. ReadsAsOwnResult tells whether a
 * text already reads like one of these results. The App methods wrap Upload, Preview and Download
 * so the page gets these texts, and GetDownloadInfo hands its text over inside an unavailable
 * status.
 */
#include "engine/page_texts.h"

#include <utility>

#include "base/format_size.h"
#include "base/text_util.h"
#include "engine/app.h"
#include "net/transfer_api_client.h"

namespace velmorin {

namespace {

// Which operations a row of the table applies to.
enum Kinds : unsigned {
  kUp = 1u << static_cast<unsigned>(TransferKind::kUpload),
  kPre = 1u << static_cast<unsigned>(TransferKind::kPreview),
  kDown = 1u << static_cast<unsigned>(TransferKind::kDownload),
  kReceive = kPre | kDown,
  kAll = kUp | kPre | kDown,
};

// "{name}", "{size}" and "{status}" stand for the outcome's fields.
struct Row {
  OutcomeCode code;
  unsigned kinds;
  std::string_view text;
};

// Where a code repeats, the first row whose kinds include the outcome's kind wins. For example,
// kNoCode on an upload gives "Bitte einen Abholcode eingeben!", while on a preview or download it
// gives the kReceive row.
constexpr Row kRows[] = {
    {OutcomeCode::kUploaded, kUp, "Erfolg! '{name}' wurde Ende-zu-Ende verschlüsselt hochgeladen."},
    {OutcomeCode::kSaved, kDown, "Erfolg! '{name}' ({size}) sicher gespeichert."},
    {OutcomeCode::kNoPath, kUp, "Keine Datei ausgewählt!"},
    {OutcomeCode::kNoCode, kUp, "Bitte einen Abholcode eingeben!"},
    {OutcomeCode::kNoCode, kReceive, "Keinen Abholcode eingegeben!"},
    {OutcomeCode::kCodeTooShort, kAll, "Der Abholcode muss aus mindestens 6 Zeichen bestehen!"},
    {OutcomeCode::kPathUnreadable, kUp, "Fehler beim Lesen des Pfades!"},
    {OutcomeCode::kZipFailed, kUp, "Fehler beim Zippen des Ordners!"},
    {OutcomeCode::kOpenSourceFailed, kUp, "Fehler beim Öffnen der Datei zur Verschlüsselung!"},
    {OutcomeCode::kCreateContainerFailed, kUp, "Fehler beim Anlegen der temporären Chiffredatei!"},
    {OutcomeCode::kEncryptFailed, kUp, "Fehler bei der Verschlüsselung!"},
    {OutcomeCode::kContainerSizeFailed, kUp, "Fehler beim Abrufen der Chiffredateigröße!"},
    {OutcomeCode::kContainerOpenFailed, kUp,
     "Fehler beim Lesen der verschlüsselten Datei für den Upload!"},
    {OutcomeCode::kRequestFailed, kAll, "Fehler bei der Anfrage!"},
    {OutcomeCode::kServerUnreachable, kAll, "Server nicht erreichbar!"},
    {OutcomeCode::kCancelled, kUp, "Übertragung abgebrochen."},
    {OutcomeCode::kCancelled, kPre, "Abbruch."},
    {OutcomeCode::kCancelled, kDown, "Download abgebrochen."},
    {OutcomeCode::kAccessDenied, kAll, "Fehler: Zugriff verweigert (403)."},
    {OutcomeCode::kEndpointNotFound, kUp, "Fehler: Endpunkt nicht gefunden (404)."},
    {OutcomeCode::kNotFound, kReceive,
     "Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits heruntergeladen oder "
     "abgelaufen)!"},
    {OutcomeCode::kConflict, kUp, "Upload fehlgeschlagen. Bitte erneut versuchen."},
    {OutcomeCode::kRateLimited, kAll, kRateLimitText},
    {OutcomeCode::kOtherStatus, kUp, "Fehler vom Server abgelehnt (Code {status})."},
    {OutcomeCode::kOtherStatus, kReceive, "Fehler beim Server (Status {status})."},
    {OutcomeCode::kWrongCode, kReceive, "Falscher Abholcode! Entschlüsselung fehlgeschlagen."},
    {OutcomeCode::kHeaderUnreadable, kReceive, "Fehler beim Lesen der verschlüsselten Datei!"},
    {OutcomeCode::kSaveCancelled, kDown,
     "Speichern abgebrochen. (Datei bleibt auf dem Server erhalten)"},
    {OutcomeCode::kTargetNotCreated, kDown, "Konnte Zieldatei nicht anlegen!"},
    {OutcomeCode::kCopyFailed, kDown, "Fehler bei der Übertragung oder Entschlüsselung!"},
};

const Row* FindRow(const TransferOutcome& outcome) {
  // Uses the same shifts as Kinds, so a row flagged kDown matches exactly the kDownload outcomes.
  const unsigned kind = 1u << static_cast<unsigned>(outcome.kind);
  for (const Row& row : kRows) {
    if (row.code == outcome.code && (row.kinds & kind) != 0) return &row;
  }
  return nullptr;
}

// The row's text with the placeholders filled in, in one pass, so that a
// value that itself looks like a placeholder stays as it is.
std::string Fill(std::string_view text, const TransferOutcome& outcome) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    std::string_view rest = text.substr(pos);
    if (rest.starts_with("{name}")) {
      out += outcome.name;
      pos += 6;
    } else if (rest.starts_with("{size}")) {
      out += formatFileSize(outcome.size);
      pos += 6;
    } else if (rest.starts_with("{status}")) {
      out += std::to_string(outcome.status);
      pos += 8;
    } else {
      out.push_back(text[pos++]);
    }
  }
  return out;
}

}  // namespace

std::string PageText(const TransferOutcome& outcome) {
  // Without a server text, the kRateLimited row with kRateLimitText is used as usual.
  if (outcome.code == OutcomeCode::kRateLimited && !outcome.server_text.empty()) {
    return kServerMessageLead + outcome.server_text;
  }
  const Row* row = FindRow(outcome);
  // A code with no row for this kind, such as kNoPath on a download, gives an empty string.
  return row == nullptr ? std::string() : Fill(row->text, outcome);
}

bool ReadsAsOwnResult(std::string_view text) {
  // Matched at the start regardless of ASCII case, which covers both success texts.
  if (StartsWithIgnoreAsciiCase(text, "Erfolg")) return true;
  // Literal parts shorter than the shortest whole row text are ignored, so that small pieces such
  // as ")." between or after placeholders do not match unrelated text.
  constexpr size_t kShortestPart = 8;  // "Abbruch."
  for (const Row& row : kRows) {
    std::string_view rest = row.text;
    while (!rest.empty()) {
      // Each row text is split at its placeholders. The literal run before each '{' is searched
      // for in `text`, and the scan then resumes after the matching '}'. For "Fehler vom Server
      // abgelehnt (Code {status})." the parts are "Fehler vom Server abgelehnt (Code " and ").";
      // only the first is long enough to count.
      const size_t open = rest.find('{');
      const std::string_view part = rest.substr(0, open);
      if (part.size() >= kShortestPart && text.find(part) != std::string_view::npos) return true;
      // With no placeholder left, the last literal part has already been tried.
      if (open == std::string_view::npos) break;
      rest.remove_prefix(rest.find('}', open) + 1);
    }
  }
  return false;
}

// The bound operations answer the page in these texts.

std::string App::UploadFile(const std::string& path, const std::string& code) {
  return PageText(Upload(path, code));
}

Result<DownloadMetadata> App::GetDownloadInfo(const std::string& code) {
  PreviewOutcome preview = Preview(code);
  // A failed preview becomes a kUnavailable status carrying the page text, so the page sees the
  // same message it would get from the other operations.
  if (!preview.outcome.succeeded()) {
    return Status(StatusCode::kUnavailable, PageText(preview.outcome));
  }
  return std::move(preview.metadata);
}

std::string App::DownloadFile(const std::string& code, const std::string& save_path) {
  return PageText(Download(code, save_path));
}

}  // namespace velmorin

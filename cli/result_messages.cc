#include "cli/result_messages.h"

#include "base/utf8.h"

namespace velmorin::cli {

namespace {

bool IsHidden(char32_t cp) {
  const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  const bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F ||
                    (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  return control || bidi;
}

// Replaces "{file}" and "{size}" in one pass over the template, so a value
// that itself contains a placeholder stays as it is.
std::string Fill(std::string_view templ, std::string_view file, std::string_view size = "") {
  std::string out;
  for (size_t pos = 0; pos < templ.size();) {
    if (templ.substr(pos).starts_with("{file}")) {
      out.append(file);
      pos += 6;
    } else if (templ.substr(pos).starts_with("{size}")) {
      out.append(size);
      pos += 6;
    } else {
      out.push_back(templ[pos++]);
    }
  }
  return out;
}

// A cursor over a result text for the two success patterns. The page
// matches them with /^Erfolg!\s+'([^']+)'\s+wurde/ and
// /^Erfolg!\s+'([^']+)'\s+\(([^)]+)\)\s+sicher gespeichert\./; the
// engine writes single blanks, so ASCII white space is enough here.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool Literal(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }
  // One or more blanks.
  bool Space() {
    size_t n = 0;
    while (n < rest_.size() && (rest_[n] == ' ' || (rest_[n] >= '\t' && rest_[n] <= '\r'))) ++n;
    rest_.remove_prefix(n);
    return n > 0;
  }
  // One or more characters up to `close`, then `close`.
  bool Until(char close, std::string* out) {
    size_t end = rest_.find(close);
    if (end == 0 || end == std::string_view::npos) return false;
    *out = std::string(rest_.substr(0, end));
    rest_.remove_prefix(end + 1);
    return true;
  }

 private:
  std::string_view rest_;
};

bool MatchUploadSuccess(std::string_view text, std::string* file) {
  Scanner s(text);
  return s.Literal("Erfolg!") && s.Space() && s.Literal("'") && s.Until('\'', file) && s.Space() &&
         s.Literal("wurde");
}

bool MatchDownloadSuccess(std::string_view text, std::string* file, std::string* size) {
  Scanner s(text);
  return s.Literal("Erfolg!") && s.Space() && s.Literal("'") && s.Until('\'', file) && s.Space() &&
         s.Literal("(") && s.Until(')', size) && s.Space() && s.Literal("sicher gespeichert.");
}

}  // namespace

const std::vector<ResultRule>& ResultRules() {
  static const std::vector<ResultRule> kRules = {
      {{"Falscher Abholcode oder Datei nicht gefunden", "Invalid or expired download token"},
       "statusWrongCodeOrNotFound",
       "Invalid pickup code or file not found (may be expired or already downloaded)!"},
      {{"Falscher Abholcode! Entschlüsselung fehlgeschlagen"},
       "statusWrongCodeDecryptFail",
       "Incorrect pickup code! Decryption failed."},
      {{"Speichern abgebrochen"}, "statusSaveCanceled", "Save canceled. (File remains on server)"},
      {{"Server nicht erreichbar"}, "statusServerUnreachable", "Server unreachable!"},
      {{"Limit erreicht", "Rate limit reached"},
       "statusRateLimit",
       "Rate limit reached: Too many requests. Please wait 5 minutes."},
      {{"Upload fehlgeschlagen. Bitte erneut versuchen.", "Upload failed. Please try again.",
        "bereits in Verwendung", "already in use"},
       "statusConflict",
       "Upload failed. Please try again."},
      {{"Übertragung abgebrochen"}, "statusTransferAborted", "Transfer canceled."},
      {{"Download abgebrochen"}, "statusDownloadAborted", "Download canceled."},
      {{"Keine Datei ausgewählt"}, "statusNoFileSelected", "No file selected!"},
      {{"Zugriff verweigert"}, "statusAccessDenied", "Error: Access denied (403)."},
      // The page checks the code itself before it asks the engine and shows
      // these two; here the engine's own checks answer, with the same texts.
      {{"Der Abholcode muss aus mindestens 6 Zeichen bestehen!"},
       "minCodeWarning",
       "The pickup code must be at least 6 characters long!"},
      {{"Bitte einen Abholcode eingeben!", "Keinen Abholcode eingegeben!"},
       "enterCodeWarning",
       "Please enter a pickup code!"},
      // A preview cancelled by Ctrl-C; the page cannot cancel a preview.
      {{"Abbruch."}, "aborted", "Operation cancelled."},
  };
  return kRules;
}

std::string EnglishResultText(std::string_view text) {
  if (text.empty()) return "";
  std::string file;
  std::string size;
  if (MatchUploadSuccess(text, &file)) return Fill(kUploadSuccessEnglish, file);
  if (MatchDownloadSuccess(text, &file, &size)) return Fill(kDownloadSuccessEnglish, file, size);
  for (const ResultRule& rule : ResultRules()) {
    for (std::string_view needle : rule.needles) {
      if (text.find(needle) != std::string_view::npos) return std::string(rule.english);
    }
  }
  return std::string(text);
}

std::string ForTerminal(std::string_view text) { return CleanUtf8(text, IsHidden); }

}  // namespace velmorin::cli

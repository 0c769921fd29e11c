/*
 * Holds the CLI's outcome message table and two text helpers. EnglishMessage picks a message for
 * an outcome and uses the server's own words only for rate limiting. ForTerminal strips characters
 * that a terminal would act on.
 */
#include "cli/result_messages.h"

#include "base/utf8.h"
#include "bridge/page_texts.h"

namespace velmorin::cli {

namespace {

// Hidden means the C0 controls, DEL and the C1 controls, plus the Arabic letter mark, LRM and RLM,
// the embeddings and overrides, and the isolates; for example ESC (0x1B) and U+202E are both
// removed.
bool IsHidden(char32_t cp) {
  // The C1 range 0x80..0x9F includes the 8-bit CSI (0x9B), which some terminals treat like ESC [.
  const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  const bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F ||
                    (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  return control || bidi;
}

}  // namespace

const std::vector<OutcomeRow>& MessageRows() {
  using C = OutcomeCode;
  // Built once on the first call and shared by every later call. A code may have several rows for
  // different operation kinds, as kCancelled and kOtherStatus do. The {file}, {size} and {status}
  // placeholders stay in the text as written here.
  static const std::vector<OutcomeRow> kRows = {
      {C::kUploaded, kUploadOnly, "statusUploadSuccess",
       "Success! '{file}' was uploaded end-to-end encrypted."},
      {C::kSaved, kDownloadOnly, "statusDownloadSuccess",
       "Success! '{file}' ({size}) saved securely."},
      {C::kNoPath, kUploadOnly, "statusNoFileSelected", "No file selected!"},
      {C::kNoCode, kEveryKind, "enterCodeWarning", "Please enter a pickup code!"},
      {C::kCodeTooShort, kEveryKind, "minCodeWarning",
       "The pickup code must be at least 6 characters long!"},
      {C::kPathUnreadable, kUploadOnly, "", "Error reading the path!"},
      {C::kZipFailed, kUploadOnly, "", "Error packing the folder into a ZIP archive!"},
      {C::kOpenSourceFailed, kUploadOnly, "", "Error opening the file for encryption!"},
      {C::kCreateContainerFailed, kUploadOnly, "", "Error creating the temporary encrypted file!"},
      {C::kEncryptFailed, kUploadOnly, "", "Error during encryption!"},
      {C::kContainerSizeFailed, kUploadOnly, "", "Error reading the size of the encrypted file!"},
      {C::kContainerOpenFailed, kUploadOnly, "",
       "Error opening the encrypted file for the upload!"},
      {C::kRequestFailed, kEveryKind, "", "Error building the request!"},
      {C::kServerUnreachable, kEveryKind, "statusServerUnreachable", "Server unreachable!"},
      {C::kCancelled, kUploadOnly, "statusTransferAborted", "Transfer canceled."},
      // The page cannot cancel a preview; here Ctrl-C can.
      {C::kCancelled, kPreviewOnly, "aborted", "Operation cancelled."},
      {C::kCancelled, kDownloadOnly, "statusDownloadAborted", "Download canceled."},
      {C::kAccessDenied, kEveryKind, "statusAccessDenied", "Error: Access denied (403)."},
      {C::kEndpointNotFound, kUploadOnly, "", "Error: The server has no upload endpoint (404)."},
      {C::kNotFound, kReceiving, "statusWrongCodeOrNotFound",
       "Invalid pickup code or file not found (may be expired or already downloaded)!"},
      {C::kConflict, kUploadOnly, "statusConflict", "Upload failed. Please try again."},
      {C::kRateLimited, kEveryKind, "statusRateLimit",
       "Rate limit reached: Too many requests. Please wait 5 minutes."},
      {C::kOtherStatus, kUploadOnly, "", "Error: The server refused the upload (status {status})."},
      {C::kOtherStatus, kReceiving, "", "Error on the server (status {status})."},
      {C::kWrongCode, kReceiving, "statusWrongCodeDecryptFail",
       "Incorrect pickup code! Decryption failed."},
      {C::kHeaderUnreadable, kReceiving, "", "Error reading the encrypted file!"},
      {C::kSaveCancelled, kDownloadOnly, "statusSaveCanceled",
       "Save canceled. (File remains on server)"},
      {C::kTargetNotCreated, kDownloadOnly, "", "Could not create the target file!"},
      {C::kCopyFailed, kDownloadOnly, "", "Error during the transfer or the decryption!"},
  };
  return kRows;
}

std::string EnglishMessage(const TransferOutcome& outcome) {
  // Words that read as one of the program's results (the window's, which a
  // user may know) are not shown even behind the lead-in.
  if (outcome.code == OutcomeCode::kRateLimited && !outcome.server_text.empty() &&
      !ReadsAsOwnResult(outcome.server_text)) {
    return kServerSaysLead + outcome.server_text;
  }
  // For example, kRateLimited with an empty server_text gives the table row "Rate limit reached:
  // ...".
  return OutcomeText(MessageRows(), outcome);
}

// A name of "a", ESC, "[2Jb" comes out as "a[2Jb": the escape is removed and the printable rest is
// kept.
std::string ForTerminal(std::string_view text) { return CleanUtf8(text, IsHidden); }

}  // namespace velmorin::cli

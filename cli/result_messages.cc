#include "cli/result_messages.h"

#include "base/utf8.h"
#include "bridge/page_texts.h"

namespace velmorin::cli {

namespace {

constexpr unsigned kUp = kUploadOnly;
constexpr unsigned kPre = kPreviewOnly;
constexpr unsigned kDown = kDownloadOnly;
constexpr unsigned kReceive = kReceiving;
constexpr unsigned kAll = kEveryKind;

bool IsHidden(char32_t cp) {
  const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  const bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F ||
                    (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  return control || bidi;
}

}  // namespace

const std::vector<OutcomeRow>& MessageRows() {
  using C = OutcomeCode;
  static const std::vector<OutcomeRow> kRows = {
      {C::kUploaded, kUp, "statusUploadSuccess",
       "Success! '{file}' was uploaded end-to-end encrypted."},
      {C::kSaved, kDown, "statusDownloadSuccess", "Success! '{file}' ({size}) saved securely."},
      {C::kNoPath, kUp, "statusNoFileSelected", "No file selected!"},
      {C::kNoCode, kAll, "enterCodeWarning", "Please enter a pickup code!"},
      {C::kCodeTooShort, kAll, "minCodeWarning",
       "The pickup code must be at least 6 characters long!"},
      {C::kPathUnreadable, kUp, "", "Error reading the path!"},
      {C::kZipFailed, kUp, "", "Error packing the folder into a ZIP archive!"},
      {C::kOpenSourceFailed, kUp, "", "Error opening the file for encryption!"},
      {C::kCreateContainerFailed, kUp, "", "Error creating the temporary encrypted file!"},
      {C::kEncryptFailed, kUp, "", "Error during encryption!"},
      {C::kContainerSizeFailed, kUp, "", "Error reading the size of the encrypted file!"},
      {C::kContainerOpenFailed, kUp, "", "Error opening the encrypted file for the upload!"},
      {C::kRequestFailed, kAll, "", "Error building the request!"},
      {C::kServerUnreachable, kAll, "statusServerUnreachable", "Server unreachable!"},
      {C::kCancelled, kUp, "statusTransferAborted", "Transfer canceled."},
      // The page cannot cancel a preview; here Ctrl-C can.
      {C::kCancelled, kPre, "aborted", "Operation cancelled."},
      {C::kCancelled, kDown, "statusDownloadAborted", "Download canceled."},
      {C::kAccessDenied, kAll, "statusAccessDenied", "Error: Access denied (403)."},
      {C::kEndpointNotFound, kUp, "", "Error: The server has no upload endpoint (404)."},
      {C::kNotFound, kReceive, "statusWrongCodeOrNotFound",
       "Invalid pickup code or file not found (may be expired or already downloaded)!"},
      {C::kConflict, kUp, "statusConflict", "Upload failed. Please try again."},
      {C::kRateLimited, kAll, "statusRateLimit",
       "Rate limit reached: Too many requests. Please wait 5 minutes."},
      {C::kOtherStatus, kUp, "", "Error: The server refused the upload (status {status})."},
      {C::kOtherStatus, kReceive, "", "Error on the server (status {status})."},
      {C::kWrongCode, kReceive, "statusWrongCodeDecryptFail",
       "Incorrect pickup code! Decryption failed."},
      {C::kHeaderUnreadable, kReceive, "", "Error reading the encrypted file!"},
      {C::kSaveCancelled, kDown, "statusSaveCanceled", "Save canceled. (File remains on server)"},
      {C::kTargetNotCreated, kDown, "", "Could not create the target file!"},
      {C::kCopyFailed, kDown, "", "Error during the transfer or the decryption!"},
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
  return OutcomeText(MessageRows(), outcome);
}

std::string ForTerminal(std::string_view text) { return CleanUtf8(text, IsHidden); }

}  // namespace velmorin::cli

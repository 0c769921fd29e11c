#include "cli/result_messages.h"

#include "base/format_size.h"
#include "base/utf8.h"

namespace velmorin::cli {

namespace {

constexpr unsigned Bit(TransferKind kind) { return 1u << static_cast<unsigned>(kind); }
constexpr unsigned kUp = Bit(TransferKind::kUpload);
constexpr unsigned kPre = Bit(TransferKind::kPreview);
constexpr unsigned kDown = Bit(TransferKind::kDownload);
constexpr unsigned kReceive = kPre | kDown;
constexpr unsigned kAll = kUp | kReceive;

bool IsHidden(char32_t cp) {
  const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  const bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F ||
                    (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
  return control || bidi;
}

// Fills the placeholders in one pass over the template, so a value that
// itself contains a placeholder stays as it is.
std::string Fill(std::string_view templ, const TransferOutcome& outcome) {
  std::string out;
  for (size_t pos = 0; pos < templ.size();) {
    std::string_view rest = templ.substr(pos);
    if (rest.starts_with("{file}")) {
      out.append(outcome.name);
      pos += 6;
    } else if (rest.starts_with("{size}")) {
      out.append(formatFileSize(outcome.size));
      pos += 6;
    } else if (rest.starts_with("{status}")) {
      out.append(std::to_string(outcome.status));
      pos += 8;
    } else {
      out.push_back(templ[pos++]);
    }
  }
  return out;
}

}  // namespace

const std::vector<MessageRow>& MessageRows() {
  using C = OutcomeCode;
  static const std::vector<MessageRow> kRows = {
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
  if (outcome.code == OutcomeCode::kRateLimited && !outcome.server_text.empty()) {
    return kServerSaysLead + outcome.server_text;
  }
  for (const MessageRow& row : MessageRows()) {
    if (row.code == outcome.code && (row.kinds & Bit(outcome.kind)) != 0) {
      return Fill(row.english, outcome);
    }
  }
  return "";
}

std::string ForTerminal(std::string_view text) { return CleanUtf8(text, IsHidden); }

}  // namespace velmorin::cli

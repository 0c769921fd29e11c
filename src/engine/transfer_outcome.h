// What a transfer operation ended with, as a value: the App's pipelines
// answer a TransferOutcome, and only the edges turn it into words (the page's
// German result texts in bridge/page_texts.h, the CLI's English messages).
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "engine/records.h"

namespace velmorin {

// Which operation an outcome belongs to. Some outcomes read differently for
// each (a cancel, a missing code, a 404, an unexpected status).
enum class TransferKind { kUpload, kPreview, kDownload };

// What happened. The comments name the fields of TransferOutcome that carry
// more about it.
enum class OutcomeCode {
  // Success.
  kUploaded,   // name: the display name sent
  kPreviewed,  // name: the file name, size: the size recorded by the sender
  kSaved,      // name: the file name, size: the bytes written, saved_path
  // The caller's input.
  kNoPath,
  kNoCode,
  kCodeTooShort,
  kPathUnreadable,
  // The sender's local work.
  kZipFailed,
  kOpenSourceFailed,
  kCreateContainerFailed,
  kEncryptFailed,
  kContainerSizeFailed,
  kContainerOpenFailed,
  // The request.
  kRequestFailed,      // it could not be built
  kServerUnreachable,  // no response, not cancelled
  kCancelled,          // the user cancelled while the phase ran
  // The server's answer other than 200 (status: the HTTP status).
  kAccessDenied,      // 403
  kEndpointNotFound,  // 404 to the upload
  kNotFound,          // 404 to a preview or download: wrong code, or gone
  kConflict,          // 409 to the upload
  kRateLimited,       // 429; server_text: its message, "" when none
  kOtherStatus,       // any other status
  // The receiver's local work.
  kWrongCode,         // the header did not open under the code
  kHeaderUnreadable,  // no container, or its header damaged or cut off
  kSaveCancelled,     // no save path was given
  kTargetNotCreated,
  kCopyFailed,  // the body failed, or the plaintext could not be written
};

struct TransferOutcome {
  TransferKind kind = TransferKind::kUpload;
  OutcomeCode code = OutcomeCode::kRequestFailed;
  std::string name;
  int64_t size = 0;
  int status = 0;
  // A 429 answer's own message, trimmed, as the server sent it. The edges
  // show it only behind words that mark it as the server's, and the page
  // not at all when it reads as one of the page's results.
  std::string server_text;
  // kSaved: the path the plaintext was saved under. The save path as given,
  // or, where another file had taken that name meanwhile, the free name
  // beside it that was used instead (and then `name` is that file's name).
  std::string saved_path;

  // Success is what happened, never what a text says.
  bool succeeded() const {
    return code == OutcomeCode::kUploaded || code == OutcomeCode::kPreviewed ||
           code == OutcomeCode::kSaved;
  }
};

// What a preview found: `metadata` is filled when outcome.succeeded().
struct PreviewOutcome {
  TransferOutcome outcome;
  DownloadMetadata metadata;
};

}  // namespace velmorin

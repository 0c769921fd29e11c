// UploadReceiver: turns the parts of one multipart upload into a stored
// transfer and decides the answer.
//
// The form carries the field "token" (64 lowercase hex digits) and the file
// "myFile". The file is streamed into a PendingUpload as it arrives, in
// whichever order the parts come; the token is checked and the upload
// committed only when the whole body has arrived. A decision to refuse
// (bad form, taken token, too large, storage full) is made as early as
// possible; the file written so far is discarded at once and the rest of
// the body is only counted (see BodyBytes) so the client still gets the
// answer.
// With a MemoryBudget, the store's buffers for the file (up to
// `buffer_bytes` per upload) are taken from it as the file arrives and
// given back when the upload ends; an upload that cannot have them within
// a short wait is refused with 503.
// A resumable upload (see Resumable) names its token before its body; its
// file goes on from `offset` bytes of a partial upload the store holds, and
// an upload that is cut off (destroyed before Finish, not refused) is held
// by the store for a later resumption instead of being discarded.
// Thread-safety: one thread at a time (one request). Writes may wait for
// the store: call from a thread that may block.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "server/http/live_uploads.h"
#include "server/http/memory_budget.h"
#include "server/store/transfer_store.h"

namespace velmorin::server {

class UploadReceiver {
 public:
  // `store` (and `budget`, when given) must outlive the receiver.
  // `max_size` bounds the file's bytes.
  UploadReceiver(TransferStore& store, int64_t max_size, MemoryBudget* budget = nullptr,
                 int64_t buffer_bytes = 0);
  ~UploadReceiver();
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // Makes the upload resumable under `token` (valid, see token.h), going on
  // from `offset` bytes held. Call before the body.
  void Resumable(std::string token, int64_t offset);

  // Makes the upload readable through `live` (which must outlive the
  // receiver) from the moment its file begins with its token known, until
  // it is committed or fails. A continuation of a held upload is not.
  void Live(LiveUploads* live) { live_ = live; }

  // Counts `n` raw body bytes. Answers false when the body has grown so far
  // that the connection should be dropped without reading further: 64 MiB
  // past the point where the upload was refused (the body passing
  // max_size + 1 MiB refuses it), or 65 MiB after Refuse.
  bool BodyBytes(size_t n);

  // One piece of a form part: `data` starts at `offset` within the part's
  // value; offset 0 begins a new part.
  void OnPart(std::string_view key, std::span<const uint8_t> data, uint64_t offset);

  // The body could not be parsed as a form.
  void RejectMalformed() { Reject(400); }

  // Refuses the upload before its body (403, 429, 400, 413): the body is
  // only counted, and dropped past 64 MiB, so a small upload still reads the
  // answer instead of a reset connection.
  void Refuse(int status);

  // The body has ended; `form_complete` says whether the parser saw a
  // well-formed end. Commits the upload when everything is right and answers
  // the HTTP status: 200, 400, 409, 413, 507, 503 (shared state out of
  // reach) or 500. A resumption that finds no partial upload of its size
  // (or another one of the token running) is answered 409.
  int Finish(bool form_complete);

  // 0 while the upload is still accepted, else the status already decided.
  int rejected_status() const { return rejected_; }
  // The token as received so far (may be invalid), for the log.
  const std::string& token() const { return token_; }
  int64_t file_size() const { return file_size_; }
  // Why the store failed (with 500 or 503), for the log; empty otherwise.
  const std::string& store_failure() const { return store_failure_; }

 private:
  void Reject(int status);
  // Rejects with the status for the store's failure `st`.
  void RejectFailure(const Status& st);
  void OnFileData(std::span<const uint8_t> data, uint64_t offset);
  // Begins the store's upload; false when it was refused.
  bool BeginPending();
  // Gives the buffers' share of the budget back.
  void ReleaseBuffers();

  TransferStore& store_;
  const int64_t max_size_;
  uint64_t body_bytes_ = 0;
  uint64_t drop_after_;  // body bytes beyond which the connection is dropped
  int rejected_ = 0;
  std::string token_;
  bool file_started_ = false;
  int64_t file_size_ = 0;
  std::unique_ptr<PendingUpload> pending_;
  std::string store_failure_;
  MemoryBudget* const budget_;
  const int64_t buffer_bytes_;
  int64_t budget_taken_ = 0;
  LiveUploads* live_ = nullptr;
  std::shared_ptr<LiveUpload> live_upload_;  // while readers may follow it
  std::string resume_token_;                 // empty: a plain upload
  int64_t resume_offset_ = 0;
};

}  // namespace velmorin::server

// S3MultipartUpload: writes one object of an S3-compatible store from bytes
// that arrive piece by piece. Whole parts of `part_size` bytes go up as a
// multipart upload, each sent on a thread of its own while the next one is
// received, so the upload holds at most two parts in memory; an object
// smaller than one part goes up by a single PUT at Complete.
//
// Contract:
//   - Write buffers; a full part starts the multipart upload (first time)
//     and is sent in the background. The first failure sticks: every later
//     call answers it.
//   - Complete sends the rest and completes the object; after it succeeds
//     nothing is left to abort.
//   - Abort (and AbortUpload) takes away the parts stored, best effort; a
//     store out of reach leaves them to the bucket's lifecycle rules.
//   - An upload cut off may be held instead: upload_id(), etags() and
//     stored_size() say what the store has, and the constructor with them
//     goes on from there (the bytes buffered are lost).
//   - Calls that may run twice are repeated with backoff while the store
//     fails for now; a completion whose first attempt had been applied
//     counts as done when the whole object is there.
//   - The destructor waits for the part in flight; it does not abort.
// Thread-safety: one thread at a time; `client` must outlive the upload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "server/store/s3_client.h"

namespace velmorin::server {

class S3MultipartUpload {
 public:
  // A new object under `key`.
  S3MultipartUpload(S3Client& client, std::string key, int64_t part_size);
  // Goes on with the upload `upload_id` of `key`, whose parts 1, 2, ...
  // (`etags`) hold its first `stored_size` bytes.
  S3MultipartUpload(S3Client& client, std::string key, int64_t part_size, std::string upload_id,
                    std::vector<std::string> etags, int64_t stored_size);
  ~S3MultipartUpload();
  S3MultipartUpload(const S3MultipartUpload&) = delete;
  S3MultipartUpload& operator=(const S3MultipartUpload&) = delete;

  Status Write(std::span<const uint8_t> data);
  // Waits for the part being sent; the upload's status.
  Status Settle();
  // Sends what is buffered and completes the object.
  Status Complete();
  // Aborts the multipart upload, if one was started and not completed.
  void Abort();
  // Aborts the multipart upload `upload_id` of `key`, best effort.
  static void AbortUpload(S3Client& client, const std::string& key, const std::string& upload_id);

  const std::string& key() const { return key_; }
  // Empty before the first part, and once completed.
  const std::string& upload_id() const { return upload_id_; }
  const std::vector<std::string>& etags() const { return etags_; }
  // All bytes handed to Write (refused ones too), the ones held before
  // included.
  int64_t size() const { return size_; }
  // The bytes of the parts sent (after Settle: stored).
  int64_t stored_size() const { return size_ - static_cast<int64_t>(buffer_.size()); }

 private:
  Status Fail(Status status);
  // Sends the buffer as the next part: on a thread of its own while the
  // next part is received, or in place with `wait`.
  Status SendPart(bool wait);
  void WaitForPart();
  Status CompleteParts();

  S3Client& client_;
  const std::string key_;
  const size_t part_size_;
  std::vector<uint8_t> buffer_;     // the part being received
  std::vector<uint8_t> in_flight_;  // the part being sent by part_thread_
  std::thread part_thread_;
  Status part_status_;  // written by part_thread_, read after joining it
  std::vector<std::string> etags_;
  std::string upload_id_;
  Status status_;
  int64_t size_ = 0;
};

}  // namespace velmorin::server

// TransferStore: where the server keeps containers between their upload and
// their download. The HTTP layer speaks only to this interface, so a store
// backed by shared object storage can replace the local disk (see
// docs/server-scaling.md).
//
// The operations:
//   put        BeginUpload() + PendingUpload::Write/Commit — bytes become
//              visible under a token only when Commit succeeds, all at once.
//   get-stream Open() — reads a stored transfer without consuming it.
//   claim      Claim() — exclusive hold for a consuming download; a second
//              claim of the same token fails with NotFound until the first
//              one is released. ClaimedTransfer::Consume deletes it. A claim
//              may start at an offset, so that a download that broke off
//              goes on with the rest; it is consumed all the same.
//   delete     Delete().
//   expire     Expire() — removes every transfer older than the TTL; Open and
//              Claim also refuse expired ones on their own.
// Thread-safety: every method of a TransferStore may be called from any
// thread at once. A PendingUpload or ClaimedTransfer is used by one thread at
// a time and must not outlive its store.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/file_stream.h"
#include "base/status.h"

namespace velmorin::server {

// Fixed errors, compared with Status::SameAs.
// The token already names a stored transfer.
const Status& TransferExistsError();
// The storage quota or the device is full.
const Status& StorageFullError();
// A claim's offset is not below the transfer's size.
const Status& RangeBeyondEndError();

// A readable stored transfer: a descriptor positioned at `offset` (0 but for
// a claim that starts further on), the transfer's whole length in bytes, so
// that the descriptor yields size - offset bytes. A `seekable` descriptor is a file; otherwise it
// is a pipe that yields the bytes in order and ends early when the store fails while sending them.
// `reader` marks the bytes as being read: keep it until the descriptor is no longer read from (it
// may be released before or after the descriptor is closed). A consumed transfer's space is freed
// only once every reader has let go, so a preview still being sent is not cut short.
struct TransferStream {
  UniqueFd fd;
  int64_t size = 0;
  std::shared_ptr<const void> reader;
  bool seekable = true;
  int64_t offset = 0;
};

// An upload being received. Destroying it without a successful Commit
// discards every byte written.
class PendingUpload {
 public:
  virtual ~PendingUpload() = default;
  // Appends `data`. StorageFullError() when the quota or device is full; any
  // failure leaves the upload unusable (only destruction remains).
  virtual Status Write(std::span<const uint8_t> data) = 0;
  // Bytes written so far.
  virtual int64_t size() const = 0;
  // Makes the bytes durable and publishes them under `token` (which must be
  // valid, see token.h). TransferExistsError() when the token is taken.
  virtual Status Commit(const std::string& token) = 0;
};

// An exclusive hold on one stored transfer. Destroying it without Consume
// releases the hold; the transfer stays available.
class ClaimedTransfer {
 public:
  virtual ~ClaimedTransfer() = default;
  // The transfer's bytes; the caller may take the descriptor.
  virtual TransferStream& stream() = 0;
  // Deletes the transfer for good (it was delivered completely).
  virtual Status Consume() = 0;
};

class TransferStore {
 public:
  virtual ~TransferStore() = default;

  virtual Result<std::unique_ptr<PendingUpload>> BeginUpload() = 0;
  // True when `token` names a stored transfer that has not expired, false
  // when it names none; an error when the store could not tell (then an
  // upload must not go on as if the token were free).
  virtual Result<bool> Exists(const std::string& token) = 0;
  // NotFound when missing or expired.
  virtual Result<TransferStream> Open(const std::string& token) = 0;
  // The stream starts at byte `offset` (0: the whole transfer). NotFound
  // when missing, expired or already claimed; RangeBeyondEndError() when
  // `offset` is not below the size (no claim is held then).
  virtual Result<std::unique_ptr<ClaimedTransfer>> Claim(const std::string& token,
                                                         int64_t offset) = 0;
  // NotFound when missing.
  virtual Status Delete(const std::string& token) = 0;
  // Removes every expired transfer; answers how many were removed.
  virtual int Expire() = 0;
  // Bytes held by stored transfers and uploads in progress.
  virtual int64_t UsedBytes() const = 0;
};

}  // namespace velmorin::server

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
//   list       ListTokens() and Describe() — what is stored, for bringing
//              counts kept elsewhere back in line.
//   resume     BeginResumableUpload() + PendingUpload::Hold — an upload
//              named by its token from its start; when it is cut off, Hold
//              keeps the bytes written so far (durably, never visible to
//              Open or Claim) until a later BeginResumableUpload of the
//              same token takes them over and appends, or until the
//              partial upload expires. HeldUpload tells how many are kept.
//              A store that keeps nothing answers as if nothing was held.
// Thread-safety: every method of a TransferStore may be called from any
// thread at once. A PendingUpload or ClaimedTransfer is used by one thread at
// a time and must not outlive its store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/file_stream.h"
#include "base/status.h"

namespace velmorin::server {

// Fixed errors, compared with Status::SameAs.
// The token already names a stored transfer.
const Status& TransferExistsError();
// The storage quota or the device is full.
const Status& StorageFullError();
// A resumable upload of the token is running right now.
const Status& UploadBusyError();
// The offset of a resumed upload is not the size of the partial upload held.
const Status& UploadOffsetError();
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

// One stored transfer as the store describes it.
struct StoredTransfer {
  int64_t size = 0;     // bytes of the container
  int64_t created = 0;  // Unix seconds of its upload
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
  // An upload begun with BeginResumableUpload that was cut off: makes the
  // bytes written so far durable and keeps them for a later resumption.
  // Afterwards only destruction remains. An error (also from a store that
  // keeps nothing) leaves the upload to be discarded as usual.
  virtual Status Hold() { return InternalError("this store keeps no partial uploads"); }
  // A descriptor that reads the bytes written so far, and those written
  // later, at any position (pread), also once the upload is committed. Not
  // valid when the store cannot be read while it receives.
  virtual UniqueFd OpenReader() { return UniqueFd(); }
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
  // An upload for `token` that may be held when it is cut off (see Hold).
  // `offset` 0 starts anew (a partial upload held for the token is
  // dropped); otherwise the partial upload held must be `offset` bytes
  // long, and the upload continues it. NotFound when nothing is held for a
  // resumption, UploadOffsetError() when its size differs,
  // UploadBusyError() while another resumable upload of the token runs.
  // A store that keeps nothing begins a plain upload at offset 0.
  virtual Result<std::unique_ptr<PendingUpload>> BeginResumableUpload(const std::string& token,
                                                                      int64_t offset) {
    (void)token;
    if (offset != 0) return NotFoundError("no partial upload held");
    return BeginUpload();
  }
  // Bytes of the partial upload held for `token`: NotFound when none,
  // UploadBusyError() while a resumable upload of it runs.
  virtual Result<int64_t> HeldUpload(const std::string& token) {
    (void)token;
    return NotFoundError("no partial upload held");
  }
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
  // Removes every expired transfer and partial upload; answers how many
  // transfers were removed.
  virtual int Expire() = 0;
  // Bytes held by stored transfers, partial uploads and uploads in progress.
  virtual int64_t UsedBytes() const = 0;
  // Hands the tokens of the stored transfers to `page`, some at a time
  // (expired ones not yet removed may be among them). A transfer stored or
  // removed while the listing runs may or may not be handed over. An error
  // ends the listing; the pages handed over stay valid.
  virtual Status ListTokens(const std::function<void(const std::vector<std::string>&)>& page) = 0;
  // NotFound when missing or expired.
  virtual Result<StoredTransfer> Describe(const std::string& token) = 0;
};

}  // namespace velmorin::server

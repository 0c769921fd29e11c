// DiskStore: a TransferStore on a local folder.
//
// Layout under the data folder:
//   transfers/<token>   one complete container per file; its modification
//                       time is the upload time that the TTL counts from.
//   incoming/<n>.part   uploads in progress. They are never visible under a
//                       token: Commit fsyncs the file and renames it into
//                       transfers/ without replacing anything. Whatever is
//                       left here after a crash is removed at the next start.
//   partial/<token>     partial uploads held for a resumption (see
//                       PendingUpload::Hold): fsynced, never visible under
//                       transfers/; the modification time is when they
//                       were cut off, which their own TTL counts from. A
//                       resumption renames one back into incoming/, so of
//                       several processes on one folder only one takes it.
// Claims are held in memory: a process that dies mid-download holds none
// after its restart, so an interrupted transfer can be fetched again.
// A consumed transfer's name is removed at once; freeing its pages and
// blocks (which can take as long as sending a small container) happens once
// its last reader has let go (see TransferStream::reader), on a low-priority
// thread of the store's own, so that downloads do not wait.
// Thread-safety: see TransferStore.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "server/common/clock.h"
#include "server/common/work_pool.h"
#include "server/store/transfer_store.h"

namespace velmorin::server {

struct DiskStoreOptions {
  int64_t ttl_seconds = 24 * 3600;
  int64_t quota_bytes = 0;  // 0: no quota
  // Other processes store into the same folder (several instances on one
  // shared folder): uploads in incoming/ are removed, at the start and by
  // Expire, only once nobody has written to them for
  // `abandoned_upload_seconds` (one may be another process's running
  // upload), and a consumed file is never emptied while open (another
  // process may still be sending it as a preview).
  bool shared_folder = false;
  int64_t abandoned_upload_seconds = 3600;
  // How long a partial upload is held after it was cut off.
  int64_t partial_ttl_seconds = 15 * 60;
};

class DiskStore : public TransferStore {
 public:
  // Creates the folders when missing, removes leftovers of interrupted
  // uploads and expired transfers, and counts the bytes held. `clock` must
  // outlive the store.
  static Result<std::unique_ptr<DiskStore>> Open(const std::string& data_dir,
                                                 DiskStoreOptions options, const Clock& clock);
  ~DiskStore() override;

  Result<std::unique_ptr<PendingUpload>> BeginUpload() override;
  Result<std::unique_ptr<PendingUpload>> BeginResumableUpload(const std::string& token,
                                                              int64_t offset) override;
  Result<int64_t> HeldUpload(const std::string& token) override;
  Result<bool> Exists(const std::string& token) override;
  Result<TransferStream> Open(const std::string& token) override;
  Result<std::unique_ptr<ClaimedTransfer>> Claim(const std::string& token, int64_t offset) override;
  Status Delete(const std::string& token) override;
  int Expire() override;
  int64_t UsedBytes() const override;
  Status ListTokens(const std::function<void(const std::vector<std::string>&)>& page) override;
  Result<StoredTransfer> Describe(const std::string& token) override;

 private:
  friend class DiskPendingUpload;
  friend class DiskClaimedTransfer;

  DiskStore(std::string dir, DiskStoreOptions options, const Clock& clock);

  // Adds `bytes` to the bytes held unless that passes the quota.
  bool Reserve(int64_t bytes);
  void Unreserve(int64_t bytes);
  bool IsExpired(int64_t mtime) const;
  // Removes upload files of incoming/: all of them, or with a shared
  // folder those that are abandoned.
  void RemoveUploadLeftovers();
  // The stored file of `token`, opened (read-write when `writable`), when
  // present and not expired (an expired one is removed); its inode number
  // goes to `inode` when given. Requires mutex_.
  Result<TransferStream> OpenLocked(const std::string& token, bool writable,
                                    uint64_t* inode = nullptr);
  // Empties and closes `fd`, a consumed transfer, on the reclaim thread,
  // unless a name still reaches the file.
  void Reclaim(UniqueFd fd);
  // Counts a reader of the file `inode` until the answered handle is
  // released. Requires mutex_.
  std::shared_ptr<const void> AddReaderLocked(uint64_t inode);
  void RemoveReader(uint64_t inode);
  // Reclaims `fd`, the consumed file `inode`, once it has no reader.
  void ReclaimWhenUnread(uint64_t inode, UniqueFd fd);
  // Unlinks transfers/<token> and forgets its bytes; with `inode` != 0 only
  // when the file there is still that inode. Requires mutex_.
  Status RemoveLocked(const std::string& token, uint64_t inode = 0);
  // Creates a new file in incoming/; answers its name and descriptor.
  Status CreateUploadFile(std::string& name, UniqueFd& fd);
  // Removes partial/<token> and forgets its bytes; with `expired_only`
  // only when its TTL has run out. Answers whether it was removed.
  // Requires mutex_.
  bool DropHeldLocked(const std::string& token, bool expired_only);
  // Moves the partial upload `incoming_name` to partial/<token>, durably.
  Status HoldUpload(const std::string& incoming_name, const std::string& token);
  // Renames an incoming file to transfers/<token> without replacing, and
  // makes the rename durable.
  Status Publish(const std::string& incoming_name, const std::string& token);
  Status PublishLocked(const std::string& incoming_name, const std::string& token);
  // fsyncs transfers/ once for every rename made before the call; callers
  // that arrive while a sync runs share the next one.
  void SyncTransfersDir();

  const std::string dir_;
  const DiskStoreOptions options_;
  const Clock& clock_;
  UniqueFd transfers_fd_;  // the transfers/ folder
  UniqueFd incoming_fd_;   // the incoming/ folder
  UniqueFd partial_fd_;    // the partial/ folder

  mutable std::mutex mutex_;
  int64_t used_bytes_ = 0;         // guarded by mutex_
  std::set<std::string> claimed_;  // guarded by mutex_
  // Tokens whose resumable upload runs in this process; guarded by mutex_.
  std::set<std::string> resuming_;
  struct Readers {
    int count = 0;
    UniqueFd consumed;  // waits for Reclaim until count is 0
  };
  std::unordered_map<uint64_t, Readers> readers_;  // by inode; guarded by mutex_

  std::mutex sync_mutex_;
  std::condition_variable sync_done_;
  uint64_t syncs_requested_ = 0;  // guarded by sync_mutex_
  uint64_t syncs_completed_ = 0;  // guarded by sync_mutex_
  bool syncing_ = false;          // guarded by sync_mutex_

  WorkPool reclaims_{1, /*background=*/true};  // last: drained first
};

}  // namespace velmorin::server

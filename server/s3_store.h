// S3Store: a TransferStore on an S3-compatible object store, so that any
// number of server instances can share the stored transfers.
//
// Layout in the bucket:
//   data/<random>        the bytes of one container, written by a single PUT
//                        (small ones) or a multipart upload whose parts are
//                        sent while the next one is received, so an upload
//                        holds at most two parts in memory.
//   transfers/<token>    an empty object naming its data object and size in
//                        its metadata. It is created only after the data is
//                        complete, with a conditional create (If-None-Match:
//                        *), so a taken token fails on every instance alike
//                        and nothing partial is ever reachable. Its
//                        Last-Modified time is the upload time that the TTL
//                        counts from.
// Removing a transfer first replaces its pointer, only if it is still the
// same object (If-Match on its ETag), with a tombstone, then deletes the
// data and the tombstone; an upload replaces an expired pointer the same
// way. So a removal never takes away a newer transfer under the same token.
// A tombstone left by a process that died midway reads as absent and is
// replaced by the next upload or sweep after a minute.
// Uploads broken off abort their multipart upload and delete their data;
// a bucket lifecycle rule, installed at start, aborts multipart uploads
// left after one day (a process that died) and deletes data and pointers a
// day after the TTL (leftovers of removals that failed midway).
// Claims are held in this process, as DiskStore does; a claim shared by
// several instances belongs to a claim store in front of this one.
// Quota: the bytes stored are counted at start from the bucket and kept
// up to date by this process only.
// A store that cannot be reached, or answers 5xx, gives UnavailableError.
// Thread-safety: see TransferStore.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "server/clock.h"
#include "server/s3_client.h"
#include "server/transfer_store.h"

namespace velmorin::server {

struct S3StoreOptions {
  int64_t ttl_seconds = 24 * 3600;
  int64_t quota_bytes = 0;               // 0: no quota
  int64_t part_size = int64_t{8} << 20;  // at least 5 MiB, the store's minimum
};

class S3Store : public TransferStore {
 public:
  // Creates the bucket when missing, installs its lifecycle rules and counts
  // the bytes held. `clock` must outlive the store.
  static Result<std::unique_ptr<S3Store>> Open(S3Settings settings, S3StoreOptions options,
                                               const Clock& clock);
  // Waits for the downloads still being fed from the store.
  ~S3Store() override;

  Result<std::unique_ptr<PendingUpload>> BeginUpload() override;
  bool Exists(const std::string& token) override;
  Result<TransferStream> Open(const std::string& token) override;
  Result<std::unique_ptr<ClaimedTransfer>> Claim(const std::string& token) override;
  Status Delete(const std::string& token) override;
  int Expire() override;
  int64_t UsedBytes() const override;

  S3Client& client() { return client_; }

 private:
  friend class S3PendingUpload;
  friend class S3ClaimedTransfer;

  // What transfers/<token> says.
  struct Pointer {
    std::string data;  // data object key
    int64_t size = 0;
    int64_t created = 0;  // Unix seconds
    std::string etag;
    bool tombstone = false;
  };

  S3Store(S3Settings settings, S3StoreOptions options, const Clock& clock);
  // Counts the bytes held in the bucket into `store`, which it answers.
  static Result<std::unique_ptr<S3Store>> CountStored(std::unique_ptr<S3Store> store);

  bool Reserve(int64_t bytes);
  void Unreserve(int64_t bytes);
  bool IsExpired(int64_t created) const;
  // NotFound when there is no pointer at all.
  Result<Pointer> Lookup(const std::string& token);
  // Lookup, NotFound for tombstones and expired transfers too.
  Result<Pointer> LookupLive(const std::string& token);
  // Creates transfers/<token> for `data`: with `etag` empty only when absent,
  // else only when it is still the object with that ETag.
  Result<bool> PutPointer(const std::string& token, const std::string& data, int64_t size,
                          const std::string& etag);
  // Replaces `pointer` (of `token`) by a tombstone, then deletes its data
  // (once unread here) and the tombstone. NotFound when the pointer changed.
  Status Remove(const std::string& token, const Pointer& pointer);
  Status DeleteObject(const std::string& key);
  // Deletes the data object now, or once its last reader here lets go.
  void DeleteDataWhenUnread(const std::string& data, int64_t size);
  // Starts streaming `pointer`'s data into a pipe; the stream's descriptor
  // is the pipe's read end.
  Result<TransferStream> StartStream(const Pointer& pointer);
  std::shared_ptr<const void> AddReader(const std::string& data);

  S3Client client_;
  const S3StoreOptions options_;
  const Clock& clock_;

  mutable std::mutex mutex_;
  int64_t used_bytes_ = 0;           // guarded by mutex_
  std::set<std::string> claimed_;    // guarded by mutex_
  std::set<std::string> consuming_;  // delivered, being removed; guarded by mutex_
  struct Readers {
    int count = 0;
    int64_t consumed_size = -1;  // >= 0: delete once count drops to 0
  };
  std::unordered_map<std::string, Readers> readers_;  // by data key; guarded by mutex_
  int feeders_ = 0;                                   // guarded by mutex_
  std::condition_variable feeders_done_;
};

// Unix seconds of an HTTP date ("Wed, 16 Dec 2026 23:47:36 GMT") or of an
// ISO 8601 time ("2026-12-16T23:47:38.909Z"); -1 when unreadable.
int64_t ParseHttpDate(const std::string& text);
int64_t ParseIsoTime(const std::string& text);

}  // namespace velmorin::server

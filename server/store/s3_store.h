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
//
// Consuming downloads are fenced on the store, whose conditional writes are
// linearizable (a claim held elsewhere, in Redis say, may be lost): Claim
// rewrites the pointer with a mark of its own (If-Match), and before the
// last byte of the stream leaves, a final mark is written on the same
// condition. A download whose mark was taken over meanwhile by another
// claim ends one byte short, so its client keeps nothing; a final mark
// younger than the lease makes Claim answer NotFound, so a download that
// has sent its last byte is not taken over while it waits for the
// acknowledgement. Once delivered, the tombstone replaces the pointer only while
// it still holds this download's last mark. A removal that the store
// refuses for now is tried again in the background until it holds; until
// then this process answers the token as absent.
// A write whose answer is lost (a time-out, a 5xx) may still have been
// applied: the pointer is read back, and a pointer with the digest of the
// body just written counts as written.
//
// Calls that may run twice are repeated with backoff while the store fails
// for now (5xx, no answer, a conflicting concurrent write), each within a
// budget of time.
// Uploads broken off abort their multipart upload and delete their data;
// a bucket lifecycle rule, installed at start, aborts multipart uploads
// left after one day (a process that died) and deletes data and pointers a
// day after the TTL (leftovers of removals that failed midway).
// Resumable uploads: one that is cut off keeps its multipart upload, the
// parts already stored being the unit held (the part being received is
// lost with the connection), and writes partial/<token>, a small object
// naming the data object, the upload ID, the bytes and the parts' ETags.
// Its Last-Modified time is the cut that the partial TTL counts from. A
// continuation reads it, deletes it and appends parts; Expire aborts those
// past their TTL. Only one continuation at a time per process: instances
// behind a balancer route a token's requests to one instance.
// Claims are held in this process, as DiskStore does; a claim shared by
// several instances belongs to a claim store in front of this one.
// Quota: the bytes stored are counted at start from the bucket and kept
// up to date by this process only.
// A store that cannot be reached, or answers 5xx, gives UnavailableError.
// Thread-safety: see TransferStore.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/common/clock.h"
#include "server/store/s3_client.h"
#include "server/store/transfer_store.h"

namespace velmorin::server {

struct S3StoreOptions {
  int64_t ttl_seconds = 24 * 3600;
  int64_t quota_bytes = 0;               // 0: no quota
  int64_t part_size = int64_t{8} << 20;  // at least 5 MiB, the store's minimum
  // How long a download's mark on a pointer keeps other claims away.
  int64_t claim_lease_seconds = 60;
  // How long a cut-off resumable upload is held.
  int64_t partial_ttl_seconds = 15 * 60;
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

  S3Client& client() { return client_; }

 private:
  friend class S3PendingUpload;
  friend class S3ClaimedTransfer;

  // What transfers/<token> says.
  struct Pointer {
    std::string data;  // data object key
    int64_t size = 0;
    int64_t created = -1;  // Unix seconds of the upload; -1: a new one
    std::string etag;
    bool tombstone = false;
    std::string mark;        // a consuming download's random name, or empty
    int64_t marked_at = -1;  // Unix seconds when the mark was written
  };
  // A claimed download's latest mark, shared by its stream and its claim.
  struct Fence {
    std::mutex mutex;
    Pointer pointer;  // guarded by mutex
  };
  // A removal that the store refused for now, to be tried again.
  struct PendingRemoval {
    std::string token;
    Pointer pointer;
    int attempts = 0;
    std::chrono::steady_clock::time_point due;
  };

  S3Store(S3Settings settings, S3StoreOptions options, const Clock& clock);
  // What partial/<token> says.
  struct Held {
    std::string data;  // data object key
    std::string upload_id;
    int64_t size = 0;
    std::vector<std::string> etags;  // of parts 1, 2, ...
    int64_t cut_at = -1;             // Unix seconds
  };
  // NotFound when none is held, or it has expired.
  Result<Held> ReadHeld(const std::string& token);
  // Aborts the held upload of `token` and deletes its record, best effort.
  void DropHeld(const std::string& token, const Held& held);
  // Hands the <Contents> elements of the objects under `prefix` to `page`,
  // a page of the listing at a time; the first failure ends the listing.
  Status ListObjects(const char* prefix,
                     const std::function<void(const std::vector<std::string>&)>& page);
  // Counts the bytes held in the bucket into `store`, which it answers.
  static Result<std::unique_ptr<S3Store>> CountStored(std::unique_ptr<S3Store> store);

  bool Reserve(int64_t bytes);
  void Unreserve(int64_t bytes);
  bool IsExpired(int64_t created) const;
  // True when `pointer` carries the final mark of a download that may
  // still be waiting for its acknowledgement.
  bool MarkedFresh(const Pointer& pointer) const;
  // NotFound when there is no pointer at all.
  Result<Pointer> Lookup(const std::string& token);
  // Lookup, NotFound for tombstones and expired transfers too.
  Result<Pointer> LookupLive(const std::string& token);
  // Writes transfers/<token> as `next` says (a tombstone, or a pointer to
  // its data with its mark): with `if_match` empty only when absent, else
  // only when it is still the object with that ETag. False when that
  // condition does not hold; UnavailableError when the outcome could not be
  // learnt within `budget`. `etag` receives the new ETag.
  Result<bool> PutPointer(const std::string& token, const Pointer& next,
                          const std::string& if_match, std::chrono::milliseconds budget,
                          std::string* etag = nullptr);
  // The ETag of transfers/<token>; empty when there is none.
  Result<std::string> PointerEtag(const std::string& token);
  // Replaces `pointer` (of `token`) by a tombstone, then deletes its data
  // (once unread here) and the tombstone; the deletes are best effort.
  // NotFound when the pointer changed.
  Status Remove(const std::string& token, const Pointer& pointer, std::chrono::milliseconds budget);
  Status DeleteObject(const std::string& key);
  // Deletes the data object now, or once its last reader here lets go.
  void DeleteDataWhenUnread(const std::string& data, int64_t size);
  // Starts streaming `pointer`'s data into a pipe; the stream's descriptor
  // is the pipe's read end. With `fence`, the last byte waits until the
  // download's mark has been written once more; when that fails, the
  // stream ends without it.
  Result<TransferStream> StartStream(const std::string& token, const Pointer& pointer,
                                     int64_t offset, std::shared_ptr<Fence> fence);
  // Writes a new mark of `fence`'s download, on the condition that the
  // pointer still holds its last one.
  bool RenewMark(const std::string& token, Fence& fence);
  // Takes the download's mark away again (the download broke off).
  void Unmark(const std::string& token, Fence& fence);
  std::shared_ptr<const void> AddReader(const std::string& data);
  // Hands a removal that failed for now to the background.
  void RetryRemoval(const std::string& token, const Pointer& pointer);
  void RunRemovals();

  S3Client client_;
  const S3StoreOptions options_;
  const Clock& clock_;

  mutable std::mutex mutex_;
  int64_t used_bytes_ = 0;           // guarded by mutex_
  std::set<std::string> claimed_;    // guarded by mutex_
  std::set<std::string> consuming_;  // delivered, being removed; guarded by mutex_
  std::set<std::string> resuming_;   // resumable uploads running here; guarded by mutex_
  // Held uploads whose bytes this process counts, by token; guarded by mutex_.
  std::unordered_map<std::string, int64_t> held_here_;
  struct Readers {
    int count = 0;
    int64_t consumed_size = -1;  // >= 0: delete once count drops to 0
  };
  std::unordered_map<std::string, Readers> readers_;  // by data key; guarded by mutex_
  int feeders_ = 0;                                   // guarded by mutex_
  std::condition_variable feeders_done_;
  std::vector<PendingRemoval> removals_;  // guarded by mutex_
  bool stopping_ = false;                 // guarded by mutex_
  std::condition_variable removals_wake_;
  std::thread remover_;
};

// A bucket's lifecycle configuration: the rules of `installed` (a
// configuration, or empty) whose IDs are not among `own_rules`' (a series of
// <Rule> elements), then `own_rules`.
std::string MergeLifecycleRules(const std::string& installed, const std::string& own_rules);

// Unix seconds of an HTTP date ("Wed, 16 Dec 2026 23:47:36 GMT") or of an
// ISO 8601 time ("2026-12-16T23:47:38.909Z"); -1 when unreadable.
int64_t ParseHttpDate(const std::string& text);
int64_t ParseIsoTime(const std::string& text);

}  // namespace velmorin::server

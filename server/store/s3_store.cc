#include "server/store/s3_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "server/common/request_log.h"
#include "server/common/token.h"
#include "server/store/retry_policy.h"
#include "server/store/s3_calls.h"
#include "server/store/s3_multipart_upload.h"

namespace velmorin::server {

using s3_calls::Bytes;
using s3_calls::kCleanupBudget;
using s3_calls::kCommitBudget;
using s3_calls::kRemovalBudget;
using s3_calls::kRequestBudget;
using s3_calls::kSmallCallTimeout;
using s3_calls::Ok;
using s3_calls::Small;
using s3_calls::ToInt;

namespace {

constexpr char kDataPrefix[] = "data/";
constexpr char kPointerPrefix[] = "transfers/";
constexpr char kHeldPrefix[] = "partial/";
constexpr char kMetaData[] = "x-amz-meta-data";
constexpr char kMetaSize[] = "x-amz-meta-size";
constexpr char kMetaGone[] = "x-amz-meta-gone";
constexpr char kMetaCreated[] = "x-amz-meta-created";
constexpr char kMetaClaim[] = "x-amz-meta-claim";
// A download's marks: at its claim, and before its last byte.
constexpr char kClaimMark[] = "c-";
constexpr char kFinalMark[] = "f-";
// The body of a tombstone: random hex digits, fewer than a pointer's body
// (its data key) has, so that a listing tells the two apart.
constexpr size_t kTombstoneSize = 16;
// A tombstone older than this belongs to a removal that died midway.
constexpr int64_t kStaleTombstoneSeconds = 60;
constexpr int64_t kMinPartSize = int64_t{5} << 20;
// The pipe between the store's download and the connection.
constexpr int kPipeSize = 1 << 20;
// A data key: the prefix and 32 hex digits. A pointer without a mark has
// its data key as body, so that a listing tells it from a marked one.
constexpr size_t kPlainPointerSize = sizeof kDataPrefix - 1 + 32;

// Pauses between the background's attempts of a removal.
constexpr std::chrono::seconds kRemovalFirstPause{1};
constexpr std::chrono::seconds kRemovalMaxPause{30};

std::string RandomHex(size_t bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::random_device random;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned value = random() & 0xff;
    out += kDigits[value >> 4];
    out += kDigits[value & 15];
  }
  return out;
}

std::string Base64Md5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string Md5Hex(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// An ETag without its quotes (some stores compare it so only).
std::string Bare(const std::string& etag) {
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    return etag.substr(1, etag.size() - 2);
  }
  return etag;
}

}  // namespace

std::string MergeLifecycleRules(const std::string& installed, const std::string& own_rules) {
  std::vector<std::string> own_ids;
  size_t at = 0;
  for (;;) {
    std::string rule = XmlValue(own_rules, "Rule", &at);
    if (at == std::string::npos) break;
    own_ids.push_back(XmlValue(rule, "ID"));
  }
  std::string merged = "<LifecycleConfiguration>";
  at = 0;
  for (;;) {
    std::string rule = XmlValue(installed, "Rule", &at);
    if (at == std::string::npos) break;
    if (std::find(own_ids.begin(), own_ids.end(), XmlValue(rule, "ID")) != own_ids.end()) {
      continue;  // an earlier form of ours
    }
    merged += "<Rule>" + rule + "</Rule>";
  }
  return merged + own_rules + "</LifecycleConfiguration>";
}

int64_t ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr) return -1;
  return static_cast<int64_t>(timegm(&tm));
}

int64_t ParseIsoTime(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return -1;
  return static_cast<int64_t>(timegm(&tm));
}

// -- uploads -----------------------------------------------------------------

class S3PendingUpload : public PendingUpload {
 public:
  // `token` names a resumable upload (empty: a plain one), which goes on
  // from `held` when given.
  S3PendingUpload(S3Store& store, std::string data, std::string token = {},
                  const S3Store::Held* held = nullptr)
      : store_(store),
        token_(std::move(token)),
        upload_(held == nullptr
                    ? S3MultipartUpload(store.client_, std::move(data), store.options_.part_size)
                    : S3MultipartUpload(store.client_, std::move(data), store.options_.part_size,
                                        held->upload_id, held->etags, held->size)) {}

  ~S3PendingUpload() override {
    (void)upload_.Settle();
    if (!token_.empty()) {
      std::lock_guard lock(store_.mutex_);
      store_.resuming_.erase(token_);
    }
    if (committed_ || held_) return;
    // Whatever reached the store is taken away again; if the store cannot
    // be reached, the bucket's lifecycle rules do it later.
    upload_.Abort();
    // Data that a pointer may name (its write's outcome is unknown) stays;
    // the lifecycle rules take it once it cannot be needed.
    if (data_written_ && !pointer_unknown_) (void)store_.DeleteObject(upload_.key());
    store_.Unreserve(upload_.size());
  }

  Status Write(std::span<const uint8_t> data) override {
    if (!status_.ok()) return status_;
    if (!store_.Reserve(static_cast<int64_t>(data.size()))) return Fail(StorageFullError());
    return upload_.Write(data);
  }

  int64_t size() const override { return upload_.size(); }

  Status Hold() override {
    if (token_.empty()) return InternalError("not a resumable upload");
    RETURN_IF_ERROR(status_);
    RETURN_IF_ERROR(upload_.Settle());
    // Only whole parts are stored; the part being received is lost.
    if (upload_.upload_id().empty() || upload_.etags().empty()) {
      return NotFoundError("no part stored yet");
    }
    const int64_t stored = upload_.stored_size();
    std::string record =
        upload_.key() + "\n" + upload_.upload_id() + "\n" + std::to_string(stored) + "\n";
    for (const std::string& etag : upload_.etags()) record += etag + "\n";
    S3Request put;
    put.method = "PUT";
    put.key = kHeldPrefix + token_;
    put.body = Bytes(record);
    put.sign_body = true;
    put.retry_for = kCommitBudget;
    ASSIGN_OR_RETURN(S3Response answer, store_.client_.Send(put));
    if (!Ok(answer)) return Fail(S3Error("hold upload", answer));
    held_ = true;
    store_.Unreserve(upload_.size() - stored);
    std::lock_guard lock(store_.mutex_);
    store_.held_here_[token_] = stored;
    return Status::Ok();
  }

  Status Commit(const std::string& token) override {
    if (!status_.ok()) return status_;
    if (!IsValidToken(token)) return InvalidArgumentError("invalid token");
    RETURN_IF_ERROR(upload_.Complete());
    data_written_ = true;
    S3Store::Pointer fresh;
    fresh.data = upload_.key();
    fresh.size = upload_.size();
    Result<bool> published = store_.PutPointer(token, fresh, "", kCommitBudget);
    if (!published.ok()) {
      pointer_unknown_ = true;
      return published.status();
    }
    bool created = *published;
    if (!created) {
      // Taken, unless by an expired transfer or a dead removal's tombstone.
      Result<S3Store::Pointer> held = store_.Lookup(token);
      if (!held.ok() && held.status().code() != StatusCode::kNotFound) return held.status();
      bool replaceable;
      {
        std::lock_guard lock(store_.mutex_);
        replaceable =
            held.ok() && store_.claimed_.count(token) == 0 && store_.consuming_.count(token) == 0 &&
            !store_.MarkedFresh(*held) &&
            (held->tombstone ? store_.clock_.NowSeconds() - held->created >= kStaleTombstoneSeconds
                             : store_.IsExpired(held->created));
      }
      if (!held.ok() || replaceable) {
        Result<bool> replaced =
            store_.PutPointer(token, fresh, held.ok() ? held->etag : "", kCommitBudget);
        if (!replaced.ok()) {
          pointer_unknown_ = true;
          return replaced.status();
        }
        created = *replaced;
        if (created && held.ok() && !held->tombstone) {
          store_.DeleteDataWhenUnread(held->data, held->size);
        }
      }
      if (!created) return TransferExistsError();
    }
    committed_ = true;
    // A partial upload of the token left by an earlier attempt (held
    // meanwhile by another instance, say) is moot now.
    Result<S3Store::Held> held = store_.ReadHeld(token);
    if (held.ok()) store_.DropHeld(token, *held);
    return Status::Ok();
  }

 private:
  Status Fail(Status status) {
    status_ = status;
    return status;
  }

  S3Store& store_;
  const std::string token_;  // of a resumable upload
  S3MultipartUpload upload_;
  Status status_;
  bool held_ = false;
  bool pointer_unknown_ = false;  // a pointer to the data may have been written
  bool data_written_ = false;
  bool committed_ = false;
};

// -- claims ------------------------------------------------------------------

class S3ClaimedTransfer : public ClaimedTransfer {
 public:
  S3ClaimedTransfer(S3Store& store, std::string token, std::shared_ptr<S3Store::Fence> fence,
                    TransferStream stream)
      : store_(store),
        token_(std::move(token)),
        fence_(std::move(fence)),
        stream_(std::move(stream)) {}

  ~S3ClaimedTransfer() override {
    // Broken off: other instances may claim it at once, not only once the
    // mark has aged past the lease.
    if (!consumed_) store_.Unmark(token_, *fence_);
    std::lock_guard lock(store_.mutex_);
    store_.claimed_.erase(token_);
  }

  TransferStream& stream() override { return stream_; }

  Status Consume() override {
    consumed_ = true;
    // Delivered: from now on it reads as gone here, while the store is
    // still being told.
    {
      std::lock_guard lock(store_.mutex_);
      store_.consuming_.insert(token_);
    }
    S3Store::Pointer last;
    {
      std::lock_guard lock(fence_->mutex);
      last = fence_->pointer;
    }
    // Within half a lease, so that a refused removal is marked consumed
    // (by the caller) while the final mark still keeps others away.
    const std::chrono::milliseconds budget = std::min<std::chrono::milliseconds>(
        kRemovalBudget, std::chrono::seconds(store_.options_.claim_lease_seconds) / 2);
    Status st = store_.Remove(token_, last, budget);
    if (st.ok() || st.code() == StatusCode::kNotFound) {
      std::lock_guard lock(store_.mutex_);
      store_.consuming_.erase(token_);
    }
    if (st.code() == StatusCode::kNotFound) {
      // The pointer no longer holds this download's last mark: expired and
      // swept, or claimed by another download after this one's mark had
      // aged past the lease while its last bytes were being acknowledged.
      return IoError("object store: transfer " + token_ +
                     " changed before its delivery was recorded");
    }
    if (!st.ok()) {
      // The token stays blocked here until the tombstone holds.
      store_.RetryRemoval(token_, last);
      return UnavailableError(st.message() + "; its removal is tried again");
    }
    return Status::Ok();
  }

 private:
  S3Store& store_;
  const std::string token_;
  const std::shared_ptr<S3Store::Fence> fence_;
  TransferStream stream_;
  bool consumed_ = false;
};

// -- the store ---------------------------------------------------------------

S3Store::S3Store(S3Settings settings, S3StoreOptions options, const Clock& clock)
    : client_(std::move(settings)),
      options_(options),
      clock_(clock),
      remover_([this] { RunRemovals(); }) {}

S3Store::~S3Store() {
  std::unique_lock lock(mutex_);
  feeders_done_.wait(lock, [this] { return feeders_ == 0; });
  stopping_ = true;
  for (const PendingRemoval& removal : removals_) {
    WriteLogLine("velmorin-server: storage: delivered transfer " + removal.token +
                 " not removed before the stop; the lifecycle rules remove it");
  }
  lock.unlock();
  removals_wake_.notify_all();
  remover_.join();
}

Result<std::unique_ptr<S3Store>> S3Store::Open(S3Settings settings, S3StoreOptions options,
                                               const Clock& clock) {
  if (settings.endpoint.empty() || settings.bucket.empty()) {
    return InvalidArgumentError("object store endpoint and bucket are required");
  }
  if (options.part_size < kMinPartSize) options.part_size = kMinPartSize;
  std::unique_ptr<S3Store> store(new S3Store(std::move(settings), options, clock));
  S3Client& client = store->client_;

  S3Request head;
  head.method = "HEAD";
  ASSIGN_OR_RETURN(S3Response bucket, client.Send(head));
  if (bucket.status == 404) {
    S3Request create;
    create.method = "PUT";
    ASSIGN_OR_RETURN(S3Response created, client.Send(create));
    if (!Ok(created) && created.status != 409) return S3Error("create bucket", created);
  } else if (!Ok(bucket)) {
    return S3Error("bucket", bucket);
  }

  // A versioned bucket keeps every removed container as an old version:
  // delivered and expired transfers would stay in the store.
  S3Request versioning;
  versioning.query["versioning"] = "";
  ASSIGN_OR_RETURN(S3Response versions, client.Send(Small(versioning, kRequestBudget)));
  if (Ok(versions) && XmlValue(versions.body, "Status") == "Enabled") {
    return InvalidArgumentError("object store: bucket " + client.settings().bucket +
                                " keeps old versions of removed objects (versioning is "
                                "enabled); use a bucket without versioning");
  }

  // Leftovers: multipart uploads of processes that died, and objects that a
  // removal broken off midway left behind, a day after they can be needed.
  const int64_t days = (options.ttl_seconds + 86399) / 86400 + 1;
  const std::string own_rules =
      "<Rule><ID>abandoned-uploads</ID><Filter><Prefix>data/</Prefix></Filter>"
      "<Status>Enabled</Status>"
      "<AbortIncompleteMultipartUpload><DaysAfterInitiation>1</DaysAfterInitiation>"
      "</AbortIncompleteMultipartUpload>"
      "<Expiration><Days>" +
      std::to_string(days) +
      "</Days></Expiration></Rule>"
      "<Rule><ID>expired-transfers</ID><Filter><Prefix>transfers/</Prefix></Filter>"
      "<Status>Enabled</Status><Expiration><Days>" +
      std::to_string(days) + "</Days></Expiration></Rule>";
  // Every instance starts with the same rules: only the first one writes
  // them (the store may hold the write while it applies the rules).
  S3Request current;
  current.query["lifecycle"] = "";
  ASSIGN_OR_RETURN(S3Response installed, client.Send(Small(current, kRequestBudget)));
  if (Ok(installed) && installed.body.find("<ID>abandoned-uploads</ID>") != std::string::npos &&
      installed.body.find("<ID>expired-transfers</ID>") != std::string::npos &&
      installed.body.find("<Days>" + std::to_string(days) + "</Days>") != std::string::npos) {
    return CountStored(std::move(store));
  }
  // Rules of the operator's own stay beside ours.
  const std::string lifecycle = MergeLifecycleRules(Ok(installed) ? installed.body : "", own_rules);
  S3Request rules;
  rules.method = "PUT";
  rules.query["lifecycle"] = "";
  rules.headers["content-md5"] = Base64Md5(lifecycle);
  rules.body = Bytes(lifecycle);
  rules.sign_body = true;
  ASSIGN_OR_RETURN(S3Response set, client.Send(rules));
  if (!Ok(set)) return S3Error("set lifecycle rules", set);

  return CountStored(std::move(store));
}

Result<std::unique_ptr<S3Store>> S3Store::CountStored(std::unique_ptr<S3Store> store) {
  int64_t used = 0;
  RETURN_IF_ERROR(store->ListObjects(kDataPrefix, [&used](const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      used += std::max<int64_t>(0, ToInt(XmlValue(entry, "Size")));
    }
  }));
  store->used_bytes_ = used;
  return store;
}

bool S3Store::Reserve(int64_t bytes) {
  std::lock_guard lock(mutex_);
  if (options_.quota_bytes > 0 && used_bytes_ + bytes > options_.quota_bytes) return false;
  used_bytes_ += bytes;
  return true;
}

void S3Store::Unreserve(int64_t bytes) {
  std::lock_guard lock(mutex_);
  used_bytes_ -= bytes;
}

int64_t S3Store::UsedBytes() const {
  std::lock_guard lock(mutex_);
  return used_bytes_;
}

bool S3Store::IsExpired(int64_t created) const {
  return clock_.NowSeconds() - created >= options_.ttl_seconds;
}

Result<std::unique_ptr<PendingUpload>> S3Store::BeginUpload() {
  return std::unique_ptr<PendingUpload>(
      new S3PendingUpload(*this, std::string(kDataPrefix) + RandomHex(16)));
}

Result<S3Store::Held> S3Store::ReadHeld(const std::string& token) {
  if (!IsValidToken(token)) return NotFoundError("no partial upload held");
  S3Request get;
  get.key = kHeldPrefix + token;
  ASSIGN_OR_RETURN(S3Response answer, client_.Send(Small(get, kRequestBudget)));
  if (answer.status == 404) return NotFoundError("no partial upload held");
  if (!Ok(answer)) return S3Error("look up partial upload", answer);
  Held held;
  held.cut_at = ParseHttpDate(answer.Header("last-modified"));
  std::vector<std::string> lines;
  std::string text(answer.body.begin(), answer.body.end());
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 4) return IoError("object store: unreadable partial upload record");
  held.data = lines[0];
  held.upload_id = lines[1];
  held.size = ToInt(lines[2]);
  held.etags.assign(lines.begin() + 3, lines.end());
  if (held.cut_at < 0 || clock_.NowSeconds() - held.cut_at >= options_.partial_ttl_seconds) {
    return NotFoundError("partial upload expired");
  }
  return held;
}

void S3Store::DropHeld(const std::string& token, const Held& held) {
  S3MultipartUpload::AbortUpload(client_, held.data, held.upload_id);
  (void)DeleteObject(kHeldPrefix + token);
  std::lock_guard lock(mutex_);
  if (auto it = held_here_.find(token); it != held_here_.end()) {
    used_bytes_ -= it->second;
    held_here_.erase(it);
  }
}

Result<std::unique_ptr<PendingUpload>> S3Store::BeginResumableUpload(const std::string& token,
                                                                     int64_t offset) {
  if (!IsValidToken(token)) return InvalidArgumentError("invalid token");
  {
    std::lock_guard lock(mutex_);
    if (!resuming_.insert(token).second) return UploadBusyError();
  }
  // Taken back when no upload comes of it.
  auto release = [this, &token] {
    std::lock_guard lock(mutex_);
    resuming_.erase(token);
  };
  Result<Held> held = ReadHeld(token);
  if (!held.ok() && held.status().code() != StatusCode::kNotFound) {
    release();
    return held.status();
  }
  if (offset == 0) {
    // The client starts over: what an earlier attempt left is not needed.
    if (held.ok()) DropHeld(token, *held);
    return std::unique_ptr<PendingUpload>(
        new S3PendingUpload(*this, std::string(kDataPrefix) + RandomHex(16), token));
  }
  if (!held.ok()) {
    release();
    return held.status();
  }
  if (held->size != offset) {
    release();
    return UploadOffsetError();
  }
  Status taken = DeleteObject(kHeldPrefix + token);
  bool counted;
  {
    std::lock_guard lock(mutex_);
    counted = held_here_.erase(token) != 0;
  }
  // Bytes held by another process (or before a restart) are counted now.
  if (!taken.ok() || (!counted && !Reserve(held->size))) {
    release();
    return taken.ok() ? StorageFullError() : taken;
  }
  return std::unique_ptr<PendingUpload>(new S3PendingUpload(*this, held->data, token, &*held));
}

Result<int64_t> S3Store::HeldUpload(const std::string& token) {
  {
    std::lock_guard lock(mutex_);
    if (resuming_.count(token) != 0) return UploadBusyError();
  }
  ASSIGN_OR_RETURN(Held held, ReadHeld(token));
  return held.size;
}

Result<S3Store::Pointer> S3Store::Lookup(const std::string& token) {
  if (!IsValidToken(token)) return NotFoundError("no such transfer");
  S3Request head;
  head.method = "HEAD";
  head.key = kPointerPrefix + token;
  ASSIGN_OR_RETURN(S3Response answer, client_.Send(Small(head, kRequestBudget)));
  if (answer.status == 404) return NotFoundError("no such transfer");
  if (!Ok(answer)) return S3Error("look up transfer", answer);
  Pointer pointer;
  pointer.data = answer.Header(kMetaData);
  pointer.size = ToInt(answer.Header(kMetaSize));
  // A pointer rewritten by a download's mark carries its upload time; a
  // first one's is its own.
  const int64_t modified = ParseHttpDate(answer.Header("last-modified"));
  const std::string created = answer.Header(kMetaCreated);
  pointer.created = created.empty() ? modified : ToInt(created);
  pointer.etag = answer.Header("etag");
  pointer.tombstone = !answer.Header(kMetaGone).empty();
  pointer.mark = answer.Header(kMetaClaim);
  if (!pointer.mark.empty()) pointer.marked_at = modified;
  if (!pointer.tombstone &&
      (pointer.data.rfind(kDataPrefix, 0) != 0 || pointer.size < 0 || pointer.created < 0)) {
    return IoError("object store: damaged transfer record " + token);
  }
  return pointer;
}

Result<S3Store::Pointer> S3Store::LookupLive(const std::string& token) {
  ASSIGN_OR_RETURN(Pointer pointer, Lookup(token));
  if (pointer.tombstone) return NotFoundError("no such transfer");
  if (IsExpired(pointer.created)) return NotFoundError("transfer expired");
  return pointer;
}

Status S3Store::ListObjects(const char* prefix,
                            const std::function<void(const std::vector<std::string>&)>& page) {
  std::string continuation;
  for (;;) {
    S3Request list;
    list.query["list-type"] = "2";
    list.query["prefix"] = prefix;
    if (!continuation.empty()) list.query["continuation-token"] = continuation;
    ASSIGN_OR_RETURN(S3Response listed, client_.Send(list));
    if (!Ok(listed)) return S3Error("list", listed);
    std::vector<std::string> entries;
    size_t at = 0;
    for (;;) {
      std::string entry = XmlValue(listed.body, "Contents", &at);
      if (at == std::string::npos) break;
      entries.push_back(std::move(entry));
    }
    page(entries);
    continuation = XmlValue(listed.body, "NextContinuationToken");
    if (XmlValue(listed.body, "IsTruncated") != "true" || continuation.empty()) break;
  }
  return Status::Ok();
}

Status S3Store::ListTokens(const std::function<void(const std::vector<std::string>&)>& page) {
  return ListObjects(kPointerPrefix, [&page](const std::vector<std::string>& entries) {
    std::vector<std::string> tokens;
    for (const std::string& entry : entries) {
      const std::string key = XmlValue(entry, "Key");
      if (key.rfind(kPointerPrefix, 0) != 0) continue;
      std::string token = key.substr(sizeof kPointerPrefix - 1);
      if (!IsValidToken(token) || XmlValue(entry, "Size") == std::to_string(kTombstoneSize)) {
        continue;
      }
      tokens.push_back(std::move(token));
    }
    if (!tokens.empty()) page(tokens);
  });
}

Result<StoredTransfer> S3Store::Describe(const std::string& token) {
  ASSIGN_OR_RETURN(Pointer pointer, LookupLive(token));
  return StoredTransfer{pointer.size, pointer.created};
}

bool S3Store::MarkedFresh(const Pointer& pointer) const {
  // Only the mark before the last byte keeps others away: a download cut
  // off before it (or whose mark could not be taken back) blocks nobody, a
  // claim taking over its mark only ends it. The store's times have whole
  // seconds: a mark counts one second longer.
  return pointer.mark.rfind(kFinalMark, 0) == 0 &&
         clock_.NowSeconds() - pointer.marked_at <= options_.claim_lease_seconds;
}

Result<bool> S3Store::PutPointer(const std::string& token, const Pointer& next,
                                 const std::string& if_match, std::chrono::milliseconds budget,
                                 std::string* etag) {
  S3Request put;
  put.method = "PUT";
  put.key = kPointerPrefix + token;
  put.sign_body = true;
  put.attempt_timeout = kSmallCallTimeout;
  if (if_match.empty()) {
    put.headers["if-none-match"] = "*";
  } else {
    put.headers["if-match"] = Bare(if_match);
  }
  // The ETag is a digest of the body: a body of its own for every pointer,
  // mark and tombstone makes the If-Match above tell them apart, and tells
  // whether a write whose answer was lost took place.
  std::string body;
  if (next.tombstone) {
    body = RandomHex(kTombstoneSize / 2);
    put.headers[kMetaGone] = "1";
  } else {
    body = next.data;
    put.headers[kMetaData] = next.data;
    put.headers[kMetaSize] = std::to_string(next.size);
    // A rewritten pointer (marked, or its mark taken back) is longer than
    // a first one, so that the sweep does not take its time for its age.
    if (next.created >= 0) {
      put.headers[kMetaCreated] = std::to_string(next.created);
      body += "#" + next.mark;
    }
    if (!next.mark.empty()) put.headers[kMetaClaim] = next.mark;
  }
  put.body = Bytes(body);
  const std::string digest = Md5Hex(body);
  RetryBudget attempts(budget);
  for (;;) {
    Result<S3Response> answer = client_.Send(put);
    if (answer.ok() && Ok(*answer)) {
      if (etag != nullptr) {
        *etag = answer->Header("etag").empty() ? "\"" + digest + "\"" : answer->Header("etag");
      }
      return true;
    }
    // Without a pointer to match, an If-Match write is refused as absent.
    const bool refused =
        answer.ok() && (answer->status == 412 || (!if_match.empty() && answer->status == 404));
    if (!refused && !S3Retryable(answer)) return S3Error("publish transfer", *answer);
    // A store that refuses connections has not seen the write either.
    if (!answer.ok() && S3NotReached(answer.status())) return answer.status();
    // Refused, or unknown: this attempt or an earlier one whose answer was
    // lost may have been applied all the same. The pointer tells.
    Result<std::string> current = PointerEtag(token);
    if (current.ok() && Bare(*current) == digest) {
      if (etag != nullptr) *etag = *current;
      return true;
    }
    if (refused && current.ok()) return false;
    if (!attempts.Next()) {
      if (!answer.ok()) return answer.status();
      return UnavailableError("object store: publish transfer: HTTP " +
                              std::to_string(answer->status) + ", outcome unknown");
    }
  }
}

Result<std::string> S3Store::PointerEtag(const std::string& token) {
  S3Request head;
  head.method = "HEAD";
  head.key = kPointerPrefix + token;
  head.attempt_timeout = kSmallCallTimeout;
  ASSIGN_OR_RETURN(S3Response answer, client_.Send(head));
  if (answer.status == 404) return std::string();
  if (!Ok(answer)) return S3Error("look up transfer", answer);
  return answer.Header("etag");
}

Status S3Store::DeleteObject(const std::string& key) {
  S3Request del;
  del.method = "DELETE";
  del.key = key;
  ASSIGN_OR_RETURN(S3Response answer, client_.Send(Small(del, kCleanupBudget)));
  if (!Ok(answer) && answer.status != 404) return S3Error("delete", answer);
  return Status::Ok();
}

Status S3Store::Remove(const std::string& token, const Pointer& pointer,
                       std::chrono::milliseconds budget) {
  Pointer tombstone;
  tombstone.tombstone = true;
  ASSIGN_OR_RETURN(bool replaced, PutPointer(token, tombstone, pointer.etag, budget));
  if (!replaced) return NotFoundError("transfer was replaced");
  // Gone for good from here; what a failed delete leaves is taken by the
  // sweep (a stale tombstone) or the lifecycle rules (the data).
  if (!pointer.tombstone) DeleteDataWhenUnread(pointer.data, pointer.size);
  (void)DeleteObject(kPointerPrefix + token);
  return Status::Ok();
}

bool S3Store::RenewMark(const std::string& token, Fence& fence) {
  std::lock_guard lock(fence.mutex);
  Pointer next = fence.pointer;
  next.mark = kFinalMark + RandomHex(8);
  std::string etag;
  Result<bool> held = PutPointer(token, next, fence.pointer.etag, kRequestBudget, &etag);
  if (!held.ok() || !*held) {
    WriteLogLine("velmorin-server: storage: download of " + token + " stopped before its end: " +
                 (held.ok() ? std::string("another download took it over")
                            : "its claim could not be confirmed: " + held.status().message()));
    return false;
  }
  next.etag = etag;
  next.marked_at = clock_.NowSeconds();
  fence.pointer = next;
  return true;
}

void S3Store::Unmark(const std::string& token, Fence& fence) {
  std::lock_guard lock(fence.mutex);
  if (fence.pointer.mark.empty()) return;
  Pointer next = fence.pointer;
  next.mark.clear();
  next.marked_at = -1;
  std::string etag;
  // Best effort: a mark left behind keeps other claims away for one lease.
  Result<bool> done = PutPointer(token, next, fence.pointer.etag, kCleanupBudget, &etag);
  if (done.ok() && *done) {
    next.etag = etag;
    fence.pointer = next;
  }
}

void S3Store::RetryRemoval(const std::string& token, const Pointer& pointer) {
  {
    std::lock_guard lock(mutex_);
    removals_.push_back({token, pointer, 0, std::chrono::steady_clock::now() + kRemovalFirstPause});
  }
  removals_wake_.notify_all();
}

void S3Store::RunRemovals() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (removals_.empty()) {
      removals_wake_.wait(lock);
      continue;
    }
    auto next = std::min_element(
        removals_.begin(), removals_.end(),
        [](const PendingRemoval& a, const PendingRemoval& b) { return a.due < b.due; });
    if (next->due > std::chrono::steady_clock::now()) {
      removals_wake_.wait_until(lock, next->due);
      continue;
    }
    PendingRemoval removal = std::move(*next);
    removals_.erase(next);
    lock.unlock();
    Status st = Remove(removal.token, removal.pointer, kCleanupBudget);
    lock.lock();
    if (st.ok() || st.code() == StatusCode::kNotFound) {
      consuming_.erase(removal.token);
      WriteLogLine("velmorin-server: storage: delivered transfer " + removal.token +
                   (st.ok() ? " removed after " : " changed meanwhile, given up after ") +
                   std::to_string(removal.attempts + 1) + " more attempts");
      continue;
    }
    ++removal.attempts;
    const RetryPolicy policy{kRemovalFirstPause, kRemovalMaxPause};
    std::uniform_real_distribution<double> random(0.0, 1.0);
    std::random_device seed;
    removal.due =
        std::chrono::steady_clock::now() + policy.Pause(removal.attempts + 1, random(seed));
    removals_.push_back(std::move(removal));
  }
}

void S3Store::DeleteDataWhenUnread(const std::string& data, int64_t size) {
  {
    std::lock_guard lock(mutex_);
    auto it = readers_.find(data);
    if (it != readers_.end()) {
      it->second.consumed_size = size;
      return;
    }
  }
  if (DeleteObject(data).ok()) Unreserve(size);
}

std::shared_ptr<const void> S3Store::AddReader(const std::string& data) {
  {
    std::lock_guard lock(mutex_);
    ++readers_[data].count;
  }
  return std::shared_ptr<const void>(nullptr, [this, data](const void*) {
    int64_t consumed_size = -1;
    {
      std::lock_guard lock(mutex_);
      auto it = readers_.find(data);
      if (it == readers_.end() || --it->second.count > 0) return;
      consumed_size = it->second.consumed_size;
      readers_.erase(it);
    }
    if (consumed_size >= 0 && DeleteObject(data).ok()) Unreserve(consumed_size);
  });
}

Result<TransferStream> S3Store::StartStream(const std::string& token, const Pointer& pointer,
                                            int64_t offset, std::shared_ptr<Fence> fence) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return IoError(std::string("pipe: ") + std::strerror(errno));
  UniqueFd read_end(fds[0]);
  auto write_end = std::make_shared<UniqueFd>(fds[1]);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);

  // The answer's status decides what Open answers; the bytes follow on the
  // feeding thread.
  struct Start {
    std::mutex mutex;
    std::condition_variable ready;
    bool known = false;
    Status status;
  };
  auto start = std::make_shared<Start>();
  auto settle = [start](Status status) {
    std::lock_guard lock(start->mutex);
    if (start->known) return;
    start->known = true;
    start->status = std::move(status);
    start->ready.notify_all();
  };
  std::shared_ptr<const void> reader = AddReader(pointer.data);
  {
    std::lock_guard lock(mutex_);
    ++feeders_;
  }
  std::thread([this, data = pointer.data, size = pointer.size, offset, token,
               fence = std::move(fence), write_end, settle, reader]() mutable {
    // A reader that goes away must not end the process: writes to its pipe
    // fail with EPIPE instead, and the signal they raise is taken here.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    bool broken_pipe = false;
    auto write_all = [&](std::span<const uint8_t> bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::write(write_end->get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          broken_pipe = true;  // the reading side went away
          return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
      }
      return true;
    };
    // A fenced download's last byte waits for its mark to be confirmed.
    int64_t written = offset;  // counted from the object's start
    const int64_t held_back = fence ? size - 1 : size;
    S3Request get;
    get.key = data;
    if (offset > 0) {
      get.headers["Range"] = "bytes=" + std::to_string(offset) + "-";
      get.sink_status = 206;
    }
    get.retry_for = kRequestBudget;  // until the first byte
    Result<S3Response> answer = client_.Send(get, [&](std::span<const uint8_t> bytes) {
      settle(Status::Ok());
      if (written < held_back && written + static_cast<int64_t>(bytes.size()) > held_back) {
        const auto before = static_cast<size_t>(held_back - written);
        if (!write_all(bytes.first(before))) return false;
        written += static_cast<int64_t>(before);
        bytes = bytes.subspan(before);
      }
      if (written >= held_back && fence && !bytes.empty()) {
        if (!RenewMark(token, *fence)) return false;
        fence.reset();
      }
      if (!write_all(bytes)) return false;
      written += static_cast<int64_t>(bytes.size());
      return true;
    });
    if (!answer.ok()) {
      settle(answer.status());
    } else if (answer->status == 404) {
      settle(NotFoundError("transfer data is gone"));
    } else if (!Ok(*answer) || (offset > 0 && answer->status != 206)) {
      settle(S3Error("download", *answer));
    } else {
      settle(Status::Ok());
    }
    if (broken_pipe) {
      const struct timespec no_wait = {0, 0};
      while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    // Closing the write end ends the stream; a stream cut short is shorter
    // than its announced size, which the reading side reports.
    (void)write_end->reset();
    reader.reset();
    std::lock_guard lock(mutex_);
    if (--feeders_ == 0) feeders_done_.notify_all();
  }).detach();

  std::unique_lock lock(start->mutex);
  start->ready.wait(lock, [&] { return start->known; });
  RETURN_IF_ERROR(start->status);
  return TransferStream{std::move(read_end), pointer.size, std::move(reader), /*seekable=*/false,
                        offset};
}

Result<bool> S3Store::Exists(const std::string& token) {
  Result<Pointer> live = LookupLive(token);
  if (live.ok()) return true;
  if (live.status().code() == StatusCode::kNotFound) return false;
  return live.status();  // the store did not answer: nobody can tell
}

Result<TransferStream> S3Store::Open(const std::string& token) {
  {
    std::lock_guard lock(mutex_);
    if (consuming_.count(token) != 0) return NotFoundError("no such transfer");
  }
  ASSIGN_OR_RETURN(Pointer pointer, LookupLive(token));
  return StartStream(token, pointer, 0, nullptr);
}

Result<std::unique_ptr<ClaimedTransfer>> S3Store::Claim(const std::string& token, int64_t offset) {
  if (!IsValidToken(token)) return NotFoundError("no such transfer");
  {
    std::lock_guard lock(mutex_);
    // Delivered already, its removal still being tried.
    if (consuming_.count(token) != 0) return NotFoundError("no such transfer");
    if (!claimed_.insert(token).second) return NotFoundError("transfer is being downloaded");
  }
  auto release = [&] {
    std::lock_guard lock(mutex_);
    claimed_.erase(token);
  };
  Result<Pointer> pointer = LookupLive(token);
  if (!pointer.ok()) {
    release();
    return pointer.status();
  }
  if (MarkedFresh(*pointer)) {
    release();
    return NotFoundError("transfer is being downloaded");
  }
  if (offset < 0 || (offset > 0 && offset >= pointer->size)) {
    release();
    return RangeBeyondEndError();
  }
  // The mark makes this download the one that may deliver it.
  auto fence = std::make_shared<Fence>();
  fence->pointer = *pointer;
  fence->pointer.mark = kClaimMark + RandomHex(8);
  std::string etag;
  Result<bool> marked = PutPointer(token, fence->pointer, pointer->etag, kRequestBudget, &etag);
  if (!marked.ok() || !*marked) {
    release();
    if (!marked.ok()) return marked.status();
    return NotFoundError("transfer is being downloaded");
  }
  fence->pointer.etag = etag;
  fence->pointer.marked_at = clock_.NowSeconds();
  Result<TransferStream> stream = StartStream(token, *pointer, offset, fence);
  if (!stream.ok()) {
    Unmark(token, *fence);
    release();
    return stream.status();
  }
  return std::unique_ptr<ClaimedTransfer>(
      new S3ClaimedTransfer(*this, token, std::move(fence), std::move(stream).value()));
}

Status S3Store::Delete(const std::string& token) {
  ASSIGN_OR_RETURN(Pointer pointer, Lookup(token));
  return Remove(token, pointer, kRemovalBudget);
}

int S3Store::Expire() {
  // Partial uploads past their TTL: their multipart uploads are aborted.
  (void)ListObjects(kHeldPrefix, [this](const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      const std::string key = XmlValue(entry, "Key");
      if (key.rfind(kHeldPrefix, 0) != 0) continue;
      const std::string token = key.substr(sizeof kHeldPrefix - 1);
      const int64_t modified = ParseIsoTime(XmlValue(entry, "LastModified"));
      if (!IsValidToken(token) || modified < 0 ||
          clock_.NowSeconds() - modified < options_.partial_ttl_seconds) {
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        if (resuming_.count(token) != 0) continue;
      }
      // The record names the upload to abort (ReadHeld refuses an expired
      // one, so it is read here).
      S3Request get;
      get.key = key;
      Result<S3Response> record = client_.Send(Small(get, kRequestBudget));
      if (!record.ok() || !Ok(*record)) continue;
      std::string text(record->body.begin(), record->body.end());
      Held held;
      const size_t first = text.find('\n');
      const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
      if (second == std::string::npos) {
        (void)DeleteObject(key);
        continue;
      }
      held.data = text.substr(0, first);
      held.upload_id = text.substr(first + 1, second - first - 1);
      DropHeld(token, held);
    }
  });
  int removed = 0;
  (void)ListObjects(kPointerPrefix, [this, &removed](const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
      const std::string key = XmlValue(entry, "Key");
      if (key.rfind(kPointerPrefix, 0) != 0) continue;
      const std::string token = key.substr(sizeof kPointerPrefix - 1);
      const int64_t modified = ParseIsoTime(XmlValue(entry, "LastModified"));
      const std::string size = XmlValue(entry, "Size");
      const bool tombstone = size == std::to_string(kTombstoneSize);
      // A marked pointer was rewritten after its upload: its time says
      // nothing of its age.
      const bool plain = tombstone || size == std::to_string(kPlainPointerSize);
      // The listing is a hint; the pointer itself decides.
      if (!IsValidToken(token) || modified < 0 ||
          (plain && clock_.NowSeconds() - modified <
                        (tombstone ? kStaleTombstoneSeconds : options_.ttl_seconds))) {
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        if (claimed_.count(token) != 0 || consuming_.count(token) != 0) continue;
      }
      Result<Pointer> pointer = Lookup(token);
      if (!pointer.ok() || MarkedFresh(*pointer)) continue;
      const bool dead = pointer->tombstone
                            ? clock_.NowSeconds() - pointer->created >= kStaleTombstoneSeconds
                            : IsExpired(pointer->created);
      if (dead && Remove(token, *pointer, kCleanupBudget).ok() && !pointer->tombstone) ++removed;
    }
  });
  return removed;
}

}  // namespace velmorin::server

/*
 * Keeps transfers in one bucket of an S3-compatible store. Each upload's bytes go to a randomly
 * named object under "data/", and a small pointer object "transfers/<token>" names that object and
 * its size in metadata. Pointers are written with If-None-Match or If-Match, so concurrent
 * instances settle races by conditional writes. A removal overwrites the pointer with a tombstone,
 * deletes the data (deferred while a stream is reading it), then deletes the pointer. used_bytes_
 * tracks stored bytes against the quota: it is summed from the data listing at Open and moved by
 * Reserve and Unreserve. Downloads are fed through a pipe by detached threads, which the
 * destructor waits for.
 */
#include "server/s3_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <vector>

#include "server/token.h"

namespace velmorin::server {
namespace {

constexpr char kDataPrefix[] = "data/";
constexpr char kPointerPrefix[] = "transfers/";
constexpr char kMetaData[] = "x-amz-meta-data";
constexpr char kMetaSize[] = "x-amz-meta-size";
constexpr char kMetaGone[] = "x-amz-meta-gone";
// The body of a tombstone: random hex digits, fewer than a pointer's body
// (its data key) has, so that a listing tells the two apart.
constexpr size_t kTombstoneSize = 16;
// A tombstone older than this belongs to a removal that died midway.
constexpr int64_t kStaleTombstoneSeconds = 60;
// This is 5 MiB (5242880 bytes); Open raises any smaller configured part size to it.
constexpr int64_t kMinPartSize = int64_t{5} << 20;
// The pipe between the store's download and the connection.
constexpr int kPipeSize = 1 << 20;

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Each random byte becomes two lowercase hex digits, so RandomHex(16) yields 32 characters.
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

// The 16-byte MD5 digest becomes 24 Base64 characters, which fits the 64-byte output buffer. It is
// sent as Content-MD5 with the lifecycle rules.
std::string Base64Md5(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// -1 marks any unusable value: an empty string, trailing non-digits, out of range, or negative.
// For example, "12x" gives -1 and "0" gives 0.
int64_t ToInt(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return -1;
  return value;
}

bool Ok(const S3Response& response) { return response.status / 100 == 2; }

}  // namespace

// Parses Last-Modified style dates as UTC through timegm. Returns -1 when the text does not match
// the format.
int64_t ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr) return -1;
  return static_cast<int64_t>(timegm(&tm));
}

// Used for LastModified in listings. Only the text up to the seconds is read, so a fraction or
// zone after it does not matter.
int64_t ParseIsoTime(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return -1;
  return static_cast<int64_t>(timegm(&tm));
}

// -- uploads -----------------------------------------------------------------

class S3PendingUpload : public PendingUpload {
 public:
  S3PendingUpload(S3Store& store, std::string data) : store_(store), data_(std::move(data)) {
    buffer_.reserve(static_cast<size_t>(store_.options_.part_size));
  }

  // The part thread uses this object and in_flight_, so it is joined before anything is freed.
  ~S3PendingUpload() override {
    WaitForPart();
    if (committed_) return;
    // Whatever reached the store is taken away again; if the store cannot
    // be reached, the bucket's lifecycle rules do it later.
    if (!upload_id_.empty()) {
      S3Request abort;
      abort.method = "DELETE";
      abort.key = data_;
      abort.query["uploadId"] = upload_id_;
      (void)store_.client_.Send(abort);
    }
    // data_written_ means a whole object exists, but no pointer to it was published, so the object
    // is deleted.
    if (data_written_) (void)store_.DeleteObject(data_);
    // Gives back every byte that Write reserved. A committed upload keeps its bytes counted until
    // the transfer is removed.
    store_.Unreserve(size_);
  }

  Status Write(std::span<const uint8_t> data) override {
    if (!status_.ok()) return status_;
    // The quota is checked before buffering. A refusal is kept in status_, so later Writes and
    // Commit return the same error.
    if (!store_.Reserve(static_cast<int64_t>(data.size()))) return Fail(StorageFullError());
    size_ += static_cast<int64_t>(data.size());
    const size_t part = static_cast<size_t>(store_.options_.part_size);
    while (!data.empty()) {
      // The buffer is filled up to one part. For example, with 5 MiB parts, 4 MiB buffered and 3
      // MiB written, 1 MiB completes the part and is sent, and the other 2 MiB start the next
      // buffer.
      size_t n = std::min(data.size(), part - buffer_.size());
      buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      data = data.subspan(n);
      if (buffer_.size() == part) RETURN_IF_ERROR(SendPart(/*wait=*/false));
    }
    return Status::Ok();
  }

  int64_t size() const override { return size_; }

  Status Commit(const std::string& token) override {
    if (!status_.ok()) return status_;
    if (!IsValidToken(token)) return InvalidArgumentError("invalid token");
    // No upload id means fewer than part_size bytes arrived in total, so the file goes up as a
    // single PUT.
    if (upload_id_.empty()) {
      S3Request put;
      put.method = "PUT";
      put.key = data_;
      put.body = buffer_;
      ASSIGN_OR_RETURN(S3Response answer, store_.client_.Send(put));
      if (!Ok(answer)) return Fail(S3Error("store upload", answer));
    } else {
      // The final part, which may be short, is sent in place; only the last part may be below the
      // store's minimum size.
      if (!buffer_.empty()) RETURN_IF_ERROR(SendPart(/*wait=*/true));
      WaitForPart();
      RETURN_IF_ERROR(status_);
      RETURN_IF_ERROR(Complete());
    }
    data_written_ = true;
    // Swapping with an empty vector frees the buffer's memory, which clear would keep.
    std::vector<uint8_t>().swap(buffer_);
    // With an empty ETag, the pointer is created only if the token has none yet.
    ASSIGN_OR_RETURN(bool created, store_.PutPointer(token, data_, size_, ""));
    if (!created) {
      // Taken, unless by an expired transfer or a dead removal's tombstone.
      Result<S3Store::Pointer> held = store_.Lookup(token);
      if (!held.ok() && held.status().code() != StatusCode::kNotFound) return held.status();
      bool replaceable;
      {
        std::lock_guard lock(store_.mutex_);
        // An existing pointer may be replaced only if no download on this instance has claimed it,
        // and it is either a tombstone at least 60 s old or an expired transfer.
        replaceable =
            held.ok() && store_.claimed_.count(token) == 0 &&
            (held->tombstone ? store_.clock_.NowSeconds() - held->created >= kStaleTombstoneSeconds
                             : store_.IsExpired(held->created));
      }
      // The pointer vanished between the failed write and the lookup, so creation is tried again.
      if (!held.ok()) {
        ASSIGN_OR_RETURN(created, store_.PutPointer(token, data_, size_, ""));
      } else if (replaceable) {
        // If-Match on the ETag just read replaces exactly that record. The old transfer's data is
        // then deleted once nobody is reading it; tombstones have no data to delete.
        ASSIGN_OR_RETURN(created, store_.PutPointer(token, data_, size_, held->etag));
        if (created && !held->tombstone) store_.DeleteDataWhenUnread(held->data, held->size);
      }
      if (!created) return TransferExistsError();
    }
    committed_ = true;
    return Status::Ok();
  }

 private:
  Status Fail(Status status) {
    status_ = status;
    return status;
  }

  // Sends the buffer as the next part: on a thread of its own while the
  // next part is received, or in place with `wait`.
  Status SendPart(bool wait) {
    // The previous part must be finished first: in_flight_ is reused, and part numbers must stay
    // in order.
    WaitForPart();
    RETURN_IF_ERROR(status_);
    // The multipart upload is started only when the first full part is ready.
    if (upload_id_.empty()) {
      S3Request start;
      start.method = "POST";
      start.key = data_;
      start.query["uploads"] = "";
      Result<S3Response> answer = store_.client_.Send(start);
      if (!answer.ok()) return Fail(answer.status());
      if (!Ok(*answer)) return Fail(S3Error("start upload", *answer));
      upload_id_ = XmlValue(answer->body, "UploadId");
      if (upload_id_.empty()) return Fail(IoError("object store: no upload id"));
    }
    // The two buffers trade places, so their memory is reused.
    std::swap(in_flight_, buffer_);
    buffer_.clear();
    // Part numbers start at 1. The ETag slot is added before the thread starts, and the next
    // SendPart joins the thread before the vector grows, so the thread's write to its index stays
    // valid.
    const int number = static_cast<int>(etags_.size()) + 1;
    etags_.emplace_back();
    auto send = [this, number] {
      S3Request put;
      put.method = "PUT";
      put.key = data_;
      put.query["partNumber"] = std::to_string(number);
      put.query["uploadId"] = upload_id_;
      put.body = in_flight_;
      Result<S3Response> answer = store_.client_.Send(put);
      if (!answer.ok()) {
        part_status_ = answer.status();
      } else if (!Ok(*answer) || answer->Header("etag").empty()) {
        part_status_ = S3Error("upload part", *answer);
      } else {
        etags_[static_cast<size_t>(number - 1)] = answer->Header("etag");
      }
    };
    if (wait) {
      send();
      if (!part_status_.ok()) return Fail(part_status_);
    } else {
      part_thread_ = std::thread(send);
      // On the first swap, buffer_ receives in_flight_'s empty vector, so a part's capacity is
      // reserved again.
      buffer_.reserve(static_cast<size_t>(store_.options_.part_size));
    }
    return Status::Ok();
  }

  void WaitForPart() {
    if (part_thread_.joinable()) part_thread_.join();
    // A part's error is copied into status_ only when no earlier error is already recorded.
    if (!part_status_.ok() && status_.ok()) status_ = part_status_;
  }

  // Lists the parts in order, for example <Part><PartNumber>1</PartNumber><ETag>…</ETag></Part>,
  // using the ETags gathered by the part sends.
  Status Complete() {
    std::string xml = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < etags_.size(); ++i) {
      xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags_[i] +
             "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    S3Request complete;
    complete.method = "POST";
    complete.key = data_;
    complete.query["uploadId"] = upload_id_;
    complete.body = Bytes(xml);
    complete.sign_body = true;
    ASSIGN_OR_RETURN(S3Response answer, store_.client_.Send(complete));
    // An error can come with status 200, in the body.
    if (!Ok(answer) || answer.body.find("<Error>") != std::string::npos) {
      return Fail(S3Error("complete upload", answer));
    }
    upload_id_.clear();  // nothing left to abort
    return Status::Ok();
  }

  S3Store& store_;
  const std::string data_;
  std::vector<uint8_t> buffer_;     // the part being received
  std::vector<uint8_t> in_flight_;  // the part being sent by part_thread_
  std::thread part_thread_;
  Status part_status_;  // written by part_thread_, read after joining it
  std::vector<std::string> etags_;
  std::string upload_id_;
  Status status_;
  int64_t size_ = 0;
  bool data_written_ = false;
  bool committed_ = false;
};

// -- claims ------------------------------------------------------------------

class S3ClaimedTransfer : public ClaimedTransfer {
 public:
  S3ClaimedTransfer(S3Store& store, std::string token, S3Store::Pointer pointer,
                    TransferStream stream)
      : store_(store),
        token_(std::move(token)),
        pointer_(std::move(pointer)),
        stream_(std::move(stream)) {}

  // Frees the token in claimed_, so Claim, replacement in Commit and Expire may take it again.
  ~S3ClaimedTransfer() override {
    std::lock_guard lock(store_.mutex_);
    store_.claimed_.erase(token_);
  }

  TransferStream& stream() override { return stream_; }

  // consuming_ makes Open on this instance answer "not found" while the removal is under way.
  Status Consume() override {
    // Delivered: from now on it reads as gone here, while the store is
    // still being told.
    {
      std::lock_guard lock(store_.mutex_);
      store_.consuming_.insert(token_);
    }
    // Removal uses the pointer read at claim time. If the pointer was replaced since then, the
    // If-Match fails with kNotFound, which is also answered Ok below.
    Status st = store_.Remove(token_, pointer_);
    {
      std::lock_guard lock(store_.mutex_);
      store_.consuming_.erase(token_);
    }
    // Already gone (expired and swept meanwhile) is fine.
    if (st.code() == StatusCode::kNotFound) return Status::Ok();
    return st;
  }

 private:
  S3Store& store_;
  const std::string token_;
  const S3Store::Pointer pointer_;
  TransferStream stream_;
};

// -- the store ---------------------------------------------------------------

S3Store::S3Store(S3Settings settings, S3StoreOptions options, const Clock& clock)
    : client_(std::move(settings)), options_(options), clock_(clock) {}

// The detached feeding threads use client_ and mutex_, so the destructor blocks until all of them
// have ended.
S3Store::~S3Store() {
  std::unique_lock lock(mutex_);
  feeders_done_.wait(lock, [this] { return feeders_ == 0; });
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
  // A missing bucket is created. A 409 on the create is accepted as success.
  if (bucket.status == 404) {
    S3Request create;
    create.method = "PUT";
    ASSIGN_OR_RETURN(S3Response created, client.Send(create));
    if (!Ok(created) && created.status != 409) return S3Error("create bucket", created);
  } else if (!Ok(bucket)) {
    return S3Error("bucket", bucket);
  }

  // Leftovers: multipart uploads of processes that died, and objects that a
  // removal broken off midway left behind, a day after they can be needed.
  const int64_t days = (options.ttl_seconds + 86399) / 86400 + 1;
  const std::string lifecycle =
      "<LifecycleConfiguration>"
      "<Rule><ID>abandoned-uploads</ID><Filter><Prefix>data/</Prefix></Filter>"
      "<Status>Enabled</Status>"
      "<AbortIncompleteMultipartUpload><DaysAfterInitiation>1</DaysAfterInitiation>"
      "</AbortIncompleteMultipartUpload>"
      "<Expiration><Days>" +
      std::to_string(days) +
      "</Days></Expiration></Rule>"
      "<Rule><ID>expired-transfers</ID><Filter><Prefix>transfers/</Prefix></Filter>"
      "<Status>Enabled</Status><Expiration><Days>" +
      std::to_string(days) +
      "</Days></Expiration></Rule>"
      "</LifecycleConfiguration>";
  // Every instance starts with the same rules: only the first one writes
  // them (the store may hold the write while it applies the rules).
  S3Request current;
  current.query["lifecycle"] = "";
  ASSIGN_OR_RETURN(S3Response installed, client.Send(current));
  // The rules are taken as installed when both rule ids and this day count appear in the current
  // configuration. Any other answer, including a non-2xx, leads to writing them.
  if (Ok(installed) && installed.body.find("<ID>abandoned-uploads</ID>") != std::string::npos &&
      installed.body.find("<ID>expired-transfers</ID>") != std::string::npos &&
      installed.body.find("<Days>" + std::to_string(days) + "</Days>") != std::string::npos) {
    return CountStored(std::move(store));
  }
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

// Sums the Size of every object under "data/", page by page through continuation tokens. Pointers
// and tombstones under "transfers/" are not counted.
Result<std::unique_ptr<S3Store>> S3Store::CountStored(std::unique_ptr<S3Store> store) {
  S3Client& client = store->client_;
  int64_t used = 0;
  std::string continuation;
  for (;;) {
    S3Request list;
    list.query["list-type"] = "2";
    list.query["prefix"] = kDataPrefix;
    if (!continuation.empty()) list.query["continuation-token"] = continuation;
    ASSIGN_OR_RETURN(S3Response listed, client.Send(list));
    if (!Ok(listed)) return S3Error("list", listed);
    size_t at = 0;
    for (;;) {
      std::string size = XmlValue(listed.body, "Size", &at);
      // XmlValue sets at to npos once no further Size element follows.
      if (at == std::string::npos) break;
      used += std::max<int64_t>(0, ToInt(size));
    }
    continuation = XmlValue(listed.body, "NextContinuationToken");
    if (XmlValue(listed.body, "IsTruncated") != "true" || continuation.empty()) break;
  }
  store->used_bytes_ = used;
  return store;
}

// A quota of zero or less means no limit. The check and the addition share one lock, so two
// uploads cannot both pass on the same room. For example, quota 100, used 90 and a request for 20
// is refused.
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

// Expiry is inclusive: a transfer exactly ttl_seconds old counts as expired.
bool S3Store::IsExpired(int64_t created) const {
  return clock_.NowSeconds() - created >= options_.ttl_seconds;
}

Result<std::unique_ptr<PendingUpload>> S3Store::BeginUpload() {
  // Data keys are "data/" followed by 32 random hex digits.
  return std::unique_ptr<PendingUpload>(
      new S3PendingUpload(*this, std::string(kDataPrefix) + RandomHex(16)));
}

// Invalid tokens are answered "not found" without asking the store. A HEAD on the pointer gives
// the data key and size from metadata, the creation time from Last-Modified, and the ETag used for
// conditional replacement.
Result<S3Store::Pointer> S3Store::Lookup(const std::string& token) {
  if (!IsValidToken(token)) return NotFoundError("no such transfer");
  S3Request head;
  head.method = "HEAD";
  head.key = kPointerPrefix + token;
  ASSIGN_OR_RETURN(S3Response answer, client_.Send(head));
  if (answer.status == 404) return NotFoundError("no such transfer");
  if (!Ok(answer)) return S3Error("look up transfer", answer);
  Pointer pointer;
  pointer.data = answer.Header(kMetaData);
  pointer.size = ToInt(answer.Header(kMetaSize));
  pointer.created = ParseHttpDate(answer.Header("last-modified"));
  pointer.etag = answer.Header("etag");
  pointer.tombstone = !answer.Header(kMetaGone).empty();
  // Only non-tombstones must name a "data/" key with a valid size and date; tombstones carry no
  // such metadata.
  if (!pointer.tombstone &&
      (pointer.data.rfind(kDataPrefix, 0) != 0 || pointer.size < 0 || pointer.created < 0)) {
    return IoError("object store: damaged transfer record " + token);
  }
  return pointer;
}

// Tombstones and expired transfers read as absent, the same as missing ones.
Result<S3Store::Pointer> S3Store::LookupLive(const std::string& token) {
  ASSIGN_OR_RETURN(Pointer pointer, Lookup(token));
  if (pointer.tombstone) return NotFoundError("no such transfer");
  if (IsExpired(pointer.created)) return NotFoundError("transfer expired");
  return pointer;
}

Result<bool> S3Store::PutPointer(const std::string& token, const std::string& data, int64_t size,
                                 const std::string& etag) {
  S3Request put;
  put.method = "PUT";
  put.key = kPointerPrefix + token;
  put.sign_body = true;
  if (etag.empty()) {
    put.headers["if-none-match"] = "*";
  } else {
    // Some stores compare the ETag without its quotes only.
    std::string bare = etag;
    if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') {
      bare = bare.substr(1, bare.size() - 2);
    }
    put.headers["if-match"] = bare;
  }
  // The ETag is a digest of the body: a body of its own for every pointer
  // and tombstone makes the If-Match above tell them apart.
  std::string body;
  // A tombstone body is 8 random bytes as 16 hex digits, equal to kTombstoneSize. A pointer body
  // is its 37-character data key.
  if (data.empty()) {
    body = RandomHex(kTombstoneSize / 2);
    put.headers[kMetaGone] = "1";
  } else {
    body = data;
    put.headers[kMetaData] = data;
    put.headers[kMetaSize] = std::to_string(size);
  }
  put.body = Bytes(body);
  ASSIGN_OR_RETURN(S3Response answer, client_.Send(put));
  // 412 means the condition failed: the token exists, or the matched version was replaced.
  if (answer.status == 412) return false;
  // Without a pointer to match, an If-Match write is refused as absent.
  if (!etag.empty() && answer.status == 404) return false;
  if (!Ok(answer)) return S3Error("publish transfer", answer);
  return true;
}

Status S3Store::DeleteObject(const std::string& key) {
  S3Request del;
  del.method = "DELETE";
  del.key = key;
  ASSIGN_OR_RETURN(S3Response answer, client_.Send(del));
  // An object that is already missing (404) counts as deleted.
  if (!Ok(answer) && answer.status != 404) return S3Error("delete", answer);
  return Status::Ok();
}

// The tombstone is written with If-Match first, so only the record that was read is removed, and
// other instances see it as gone at once. A removal that stops partway leaves a tombstone, which
// Expire clears after 60 s.
Status S3Store::Remove(const std::string& token, const Pointer& pointer) {
  ASSIGN_OR_RETURN(bool replaced, PutPointer(token, "", 0, pointer.etag));
  if (!replaced) return NotFoundError("transfer was replaced");
  if (!pointer.tombstone) DeleteDataWhenUnread(pointer.data, pointer.size);
  return DeleteObject(kPointerPrefix + token);
}

// If a stream is reading the object, only its size is recorded, and the last reader deletes it.
// Bytes are unreserved only after a successful delete.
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

// The returned pointer owns nothing. Its deleter runs when the last copy is dropped and gives back
// this reader's count.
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
    // consumed_size stays -1 unless the transfer was removed while being read; in that case the
    // data object stays.
    if (consumed_size >= 0 && DeleteObject(data).ok()) Unreserve(consumed_size);
  });
}

Result<TransferStream> S3Store::StartStream(const Pointer& pointer) {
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
  // Only the first settle counts, so later results cannot change what StartStream returns.
  auto settle = [start](Status status) {
    std::lock_guard lock(start->mutex);
    if (start->known) return;
    start->known = true;
    start->status = std::move(status);
    start->ready.notify_all();
  };
  // The reader is taken before the thread starts, so the data cannot be deleted mid-stream. Both
  // the thread and the returned stream hold copies.
  std::shared_ptr<const void> reader = AddReader(pointer.data);
  {
    std::lock_guard lock(mutex_);
    // The feeder is counted before the thread exists, so the destructor cannot miss it.
    ++feeders_;
  }
  std::thread([this, data = pointer.data, write_end, settle, reader]() mutable {
    // A reader that goes away must not end the process: writes to its pipe
    // fail with EPIPE instead, and the signal they raise is taken here.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    bool broken_pipe = false;
    S3Request get;
    get.key = data;
    Result<S3Response> answer = client_.Send(get, [&](std::span<const uint8_t> bytes) {
      // The sink is called only for 2xx answers, so the first piece settles Ok and StartStream
      // returns while the bytes keep flowing.
      settle(Status::Ok());
      while (!bytes.empty()) {
        // The write blocks while the pipe is full, so the download proceeds at the reader's pace.
        ssize_t n = ::write(write_end->get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          broken_pipe = true;  // the reading side went away
          return false;
        }
        bytes = bytes.subspan(static_cast<size_t>(n));
      }
      return true;
    });
    if (!answer.ok()) {
      settle(answer.status());
    } else if (answer->status == 404) {
      settle(NotFoundError("transfer data is gone"));
    } else if (!Ok(*answer)) {
      settle(S3Error("download", *answer));
    } else {
      settle(Status::Ok());
    }
    if (broken_pipe) {
      const struct timespec no_wait = {0, 0};
      // A zero timeout drains any pending SIGPIPE from the blocked mask without waiting.
      while (sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
      }
    }
    // Closing the write end ends the stream; a stream cut short is shorter
    // than its announced size, which the reading side reports.
    (void)write_end->reset();
    // If this was the last reader of a removed transfer, its data is deleted here.
    reader.reset();
    std::lock_guard lock(mutex_);
    if (--feeders_ == 0) feeders_done_.notify_all();
  }).detach();

  std::unique_lock lock(start->mutex);
  // Waits for the first body piece or the end of the answer, whichever settles the status first.
  start->ready.wait(lock, [&] { return start->known; });
  RETURN_IF_ERROR(start->status);
  return TransferStream{std::move(read_end), pointer.size, std::move(reader), /*seekable=*/false};
}

bool S3Store::Exists(const std::string& token) { return LookupLive(token).ok(); }

Result<TransferStream> S3Store::Open(const std::string& token) {
  {
    std::lock_guard lock(mutex_);
    // A transfer being consumed on this instance is answered "not found" before the store is
    // asked.
    if (consuming_.count(token) != 0) return NotFoundError("no such transfer");
  }
  ASSIGN_OR_RETURN(Pointer pointer, LookupLive(token));
  return StartStream(pointer);
}

Result<std::unique_ptr<ClaimedTransfer>> S3Store::Claim(const std::string& token) {
  if (!IsValidToken(token)) return NotFoundError("no such transfer");
  {
    std::lock_guard lock(mutex_);
    // claimed_ allows one claim per token on this instance. A second claim gets "being
    // downloaded".
    if (!claimed_.insert(token).second) return NotFoundError("transfer is being downloaded");
  }
  // release undoes the insert on failure. On success, S3ClaimedTransfer's destructor erases the
  // token instead.
  auto release = [&] {
    std::lock_guard lock(mutex_);
    claimed_.erase(token);
  };
  Result<Pointer> pointer = LookupLive(token);
  if (!pointer.ok()) {
    release();
    return pointer.status();
  }
  Result<TransferStream> stream = StartStream(*pointer);
  if (!stream.ok()) {
    release();
    return stream.status();
  }
  return std::unique_ptr<ClaimedTransfer>(
      new S3ClaimedTransfer(*this, token, std::move(pointer).value(), std::move(stream).value()));
}

Status S3Store::Delete(const std::string& token) {
  // Lookup, unlike LookupLive, also finds tombstones and expired transfers, so they can be deleted
  // too.
  ASSIGN_OR_RETURN(Pointer pointer, Lookup(token));
  return Remove(token, pointer);
}

// Pages through the pointer listing. Entries too young to be dead by their listed date and size
// are skipped, and the others are checked again with a HEAD before removal.
int S3Store::Expire() {
  int removed = 0;
  std::string continuation;
  for (;;) {
    S3Request list;
    list.query["list-type"] = "2";
    list.query["prefix"] = kPointerPrefix;
    if (!continuation.empty()) list.query["continuation-token"] = continuation;
    Result<S3Response> listed = client_.Send(list);
    if (!listed.ok() || !Ok(*listed)) return removed;
    size_t at = 0;
    for (;;) {
      std::string entry = XmlValue(listed->body, "Contents", &at);
      if (at == std::string::npos) break;
      const std::string key = XmlValue(entry, "Key");
      if (key.rfind(kPointerPrefix, 0) != 0) continue;
      const std::string token = key.substr(sizeof kPointerPrefix - 1);
      const int64_t modified = ParseIsoTime(XmlValue(entry, "LastModified"));
      // A 16-byte object is taken as a tombstone, which gives it the shorter 60 s limit.
      const bool tombstone = XmlValue(entry, "Size") == std::to_string(kTombstoneSize);
      // The listing is a hint; the pointer itself decides.
      if (!IsValidToken(token) || modified < 0 ||
          clock_.NowSeconds() - modified <
              (tombstone ? kStaleTombstoneSeconds : options_.ttl_seconds)) {
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        if (claimed_.count(token) != 0) continue;
      }
      Result<Pointer> pointer = Lookup(token);
      if (!pointer.ok()) continue;
      const bool dead = pointer->tombstone
                            ? clock_.NowSeconds() - pointer->created >= kStaleTombstoneSeconds
                            : IsExpired(pointer->created);
      // Only real transfers are counted; stale tombstones are cleared without being counted.
      if (dead && Remove(token, *pointer).ok() && !pointer->tombstone) ++removed;
    }
    continuation = XmlValue(listed->body, "NextContinuationToken");
    if (XmlValue(listed->body, "IsTruncated") != "true" || continuation.empty()) break;
  }
  return removed;
}

}  // namespace velmorin::server

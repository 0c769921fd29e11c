/*
 * Keeps transfers as files under one data folder: uploads are written into incoming/, resumable
 * ones parked in partial/ under their token, and finished ones published into transfers/ under
 * their token, with the file's mtime as the upload time that the TTL counts from. DiskStore::Open
 * must be used to build a store, since it creates the folders, opens them and counts the bytes
 * already on disk. Every upload reserves its bytes against the in-memory used-byte count before
 * writing them and gives them back if it is dropped. A claim opens the file writable and marks the
 * token claimed; consuming unlinks it and hands a second descriptor to the reclaim path, which
 * empties the file once its last reader is gone. One mutex_ guards the used-byte count, the
 * claimed and resuming token sets and the per-inode reader counts.
 */
#include "server/store/disk_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "base/open_posix.h"
#include "server/common/token.h"

namespace velmorin::server {

// Each error is allocated once and never freed, so the returned reference stays valid even during
// static destruction.
const Status& RangeBeyondEndError() {
  static const Status* const kError =
      new Status(StatusCode::kInvalidArgument, "the range starts beyond the transfer's end");
  return *kError;
}

const Status& TransferExistsError() {
  static const Status* const kError =
      new Status(StatusCode::kInvalidArgument, "a transfer with this token is already stored");
  return *kError;
}

// Its code is kIoError like other failures, so callers tell it apart by identity, as
// SharedPendingUpload does with SameAs to retry with smaller reservations.
const Status& StorageFullError() {
  static const Status* const kError = new Status(StatusCode::kIoError, "storage is full");
  return *kError;
}

const Status& UploadBusyError() {
  static const Status* const kError =
      new Status(StatusCode::kInvalidArgument, "an upload of this token is running");
  return *kError;
}

const Status& UploadOffsetError() {
  static const Status* const kError = new Status(
      StatusCode::kInvalidArgument, "the offset is not the size of the partial upload held");
  return *kError;
}

namespace {

// Consumed files that may wait for the reclaim thread.
constexpr size_t kMaxReclaimBacklog = 64;

Status ErrnoStatus(const std::string& what, int err) {
  // Out of disk, a file-system quota and a file-size limit all read as the one StorageFullError.
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) return StorageFullError();
  return IoError(what + ": " + std::strerror(err));
}

Status MakeDir(const std::string& path) {
  // EEXIST is accepted, but the stat then checks it is a folder, since a plain file of that name
  // also gives EEXIST.
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return IoError(path + " is not a folder");
  }
  return ErrnoStatus("mkdir " + path, errno);
}

Result<UniqueFd> OpenDir(const std::string& path) {
  int fd = OpenRetryingOnSignal(path, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return ErrnoStatus("open " + path, errno);
  return UniqueFd(fd);
}

// Names of the entries of the folder open at `dir_fd` (without "." and "..").
std::vector<std::string> ListDir(int dir_fd) {
  std::vector<std::string> names;
  // fdopendir takes over the descriptor and closedir closes it, so a dup keeps the store's own
  // folder descriptor open; the dup shares its read position, hence the rewinddir below.
  int fd = ::dup(dir_fd);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  ::rewinddir(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return names;
}

// A name for an upload file: a random prefix drawn once per process and a
// counter (the O_EXCL create settles any clash with a leftover).
std::string UploadFileName() {
  // The prefix gives 8 hex digits and the counter 16, e.g. prefix 1a2b3c4d and counter 5 give
  // "1a2b3c4d0000000000000005.part", 29 characters that fit the 40-byte buffer.
  static const uint32_t prefix = [] {
    std::random_device random;
    return std::uniform_int_distribution<uint32_t>()(random);
  }();
  static std::atomic<uint64_t> counter{0};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%016llx.part", prefix,
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return buf;
}

}  // namespace

// An upload ends in one of three ways: committed (published under its token), held (moved to
// partial/) or destroyed, which removes the file and gives back its bytes; size_ is both the
// file's length and the bytes it keeps reserved.
class DiskPendingUpload : public PendingUpload {
 public:
  // `token` names a resumable upload (empty: a plain one); `size` bytes of
  // the file were written, and reserved, before.
  DiskPendingUpload(DiskStore& store, std::string name, UniqueFd fd, std::string token = {},
                    int64_t size = 0)
      : store_(store),
        name_(std::move(name)),
        fd_(std::move(fd)),
        token_(std::move(token)),
        size_(size) {}

  // For a resumed upload size_ includes the earlier attempt's bytes, which were renamed into
  // incoming/ with it, so they are given back too; the token always leaves resuming_ so a later
  // attempt can resume.
  ~DiskPendingUpload() override {
    if (!committed_ && !held_) {
      (void)fd_.reset();
      ::unlinkat(store_.incoming_fd_.get(), name_.c_str(), 0);
      store_.Unreserve(size_);
    }
    if (!token_.empty()) {
      std::lock_guard lock(store_.mutex_);
      store_.resuming_.erase(token_);
    }
  }

  UniqueFd OpenReader() override {
    // A failed write or Seal closes fd_, so a broken upload offers no reader.
    if (!fd_.valid()) return UniqueFd();
    return UniqueFd(
        ::openat(store_.incoming_fd_.get(), name_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  }

  Status Write(std::span<const uint8_t> data) override {
    if (!fd_.valid()) return IoError("upload is closed");
    // The whole chunk is reserved and added to size_ before writing, so after a short or failed
    // write the destructor still gives back exactly what was reserved.
    if (!store_.Reserve(static_cast<int64_t>(data.size()))) {
      (void)fd_.reset();
      return StorageFullError();
    }
    size_ += static_cast<int64_t>(data.size());
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      // A write that makes no progress is taken as a full disk.
      if (n <= 0) {
        Status st = ErrnoStatus("write", n < 0 ? errno : ENOSPC);
        (void)fd_.reset();
        return st;
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return Status::Ok();
  }

  int64_t size() const override { return size_; }

  Status Commit(const std::string& token) override {
    // Seal runs before Publish so the file is durable and carries the store's time before it
    // appears under its token.
    if (!fd_.valid()) return IoError("upload is closed");
    if (!IsValidToken(token)) return InvalidArgumentError("invalid token");
    // The upload time is what the TTL counts from.
    RETURN_IF_ERROR(Seal());
    RETURN_IF_ERROR(store_.Publish(name_, token));
    committed_ = true;
    // A partial upload of the token left by an earlier attempt is moot now.
    std::lock_guard lock(store_.mutex_);
    (void)store_.DropHeldLocked(token, /*expired_only=*/false);
    return Status::Ok();
  }

  Status Hold() override {
    // Only uploads begun with a token can be held.
    if (token_.empty()) return InternalError("not a resumable upload");
    if (!fd_.valid()) return IoError("upload is closed");
    // The partial upload's TTL counts from now.
    RETURN_IF_ERROR(Seal());
    RETURN_IF_ERROR(store_.HoldUpload(name_, token_));
    // With held_ set the destructor leaves the file in partial/ and its bytes stay counted in
    // used_bytes_.
    held_ = true;
    return Status::Ok();
  }

 private:
  // Makes the bytes durable, stamps the file with the store's time and
  // closes it; on failure the upload is unusable.
  Status Seal() {
    // A failed fsync also closes fd_, so every later Write, Commit or Hold answers "upload is
    // closed".
    if (::fsync(fd_.get()) != 0) {
      Status st = ErrnoStatus("fsync", errno);
      (void)fd_.reset();
      return st;
    }
    // Access and modification times both become the store clock's seconds; a failed futimens is
    // ignored and the file keeps its write time.
    struct timespec times[2] = {{store_.clock_.NowSeconds(), 0}, {store_.clock_.NowSeconds(), 0}};
    (void)::futimens(fd_.get(), times);
    // A failed close is returned as the Seal's result.
    return fd_.reset();
  }

  DiskStore& store_;
  const std::string name_;
  UniqueFd fd_;
  const std::string token_;
  int64_t size_ = 0;
  bool committed_ = false;
  bool held_ = false;
};

class DiskClaimedTransfer : public ClaimedTransfer {
 public:
  DiskClaimedTransfer(DiskStore& store, std::string token, TransferStream stream, uint64_t inode)
      : store_(store),
        token_(std::move(token)),
        stream_(std::move(stream)),
        inode_(inode),
        own_fd_(::dup(stream_.fd.get())) {}

  ~DiskClaimedTransfer() override {
    std::lock_guard lock(store_.mutex_);
    store_.claimed_.erase(token_);
  }

  TransferStream& stream() override { return stream_; }

  Status Consume() override {
    Status st;
    {
      std::lock_guard lock(store_.mutex_);
      // The inode check leaves alone a file published again under the same token since this claim,
      // which then comes back as NotFound and is treated as already gone.
      st = store_.RemoveLocked(token_, inode_);
    }
    // Already gone (expired and swept meanwhile) is fine.
    if (st.code() == StatusCode::kNotFound) st = Status::Ok();
    // The stream of this claim is itself a reader of the inode, so while it is open the descriptor
    // is parked rather than reclaimed.
    if (st.ok() && own_fd_.valid()) store_.ReclaimWhenUnread(inode_, std::move(own_fd_));
    return st;
  }

 private:
  DiskStore& store_;
  const std::string token_;
  TransferStream stream_;
  const uint64_t inode_;
  UniqueFd own_fd_;  // a second descriptor of the file, for Reclaim
};

DiskStore::DiskStore(std::string dir, DiskStoreOptions options, const Clock& clock)
    : dir_(std::move(dir)), options_(options), clock_(clock) {}

DiskStore::~DiskStore() = default;

Result<std::unique_ptr<DiskStore>> DiskStore::Open(const std::string& data_dir,
                                                   DiskStoreOptions options, const Clock& clock) {
  // Folders are created before any is opened; an empty path is refused rather than taken as the
  // current folder.
  if (data_dir.empty()) return InvalidArgumentError("no data folder given");
  RETURN_IF_ERROR(MakeDir(data_dir));
  RETURN_IF_ERROR(MakeDir(data_dir + "/transfers"));
  RETURN_IF_ERROR(MakeDir(data_dir + "/incoming"));
  RETURN_IF_ERROR(MakeDir(data_dir + "/partial"));
  std::unique_ptr<DiskStore> store(new DiskStore(data_dir, options, clock));
  ASSIGN_OR_RETURN(store->transfers_fd_, OpenDir(data_dir + "/transfers"));
  ASSIGN_OR_RETURN(store->incoming_fd_, OpenDir(data_dir + "/incoming"));
  ASSIGN_OR_RETURN(store->partial_fd_, OpenDir(data_dir + "/partial"));

  // Uploads that were in progress when the last process ended are partial.
  store->RemoveUploadLeftovers();
  int64_t used = 0;
  // Only regular files with valid token names count; incoming files are left out of the count.
  for (const std::string& name : ListDir(store->transfers_fd_.get())) {
    struct stat st;
    if (IsValidToken(name) &&
        ::fstatat(store->transfers_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      used += st.st_size;
    }
  }
  // Partial uploads were fsynced before they were held: they stay until
  // their own TTL runs out.
  for (const std::string& name : ListDir(store->partial_fd_.get())) {
    struct stat st;
    if (::fstatat(store->partial_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Anything in partial/ that is not a regular file with a valid token name is removed rather
    // than counted.
    if (IsValidToken(name) && S_ISREG(st.st_mode)) {
      used += st.st_size;
    } else {
      ::unlinkat(store->partial_fd_.get(), name.c_str(), 0);
    }
  }
  store->used_bytes_ = used;
  // The sweep removes transfers and partial uploads already expired and subtracts them from the
  // count just set.
  store->Expire();
  return store;
}

bool DiskStore::Reserve(int64_t bytes) {
  std::lock_guard lock(mutex_);
  // A quota of zero or less means no limit; with quota 100 and 90 used, Reserve(11) fails and
  // Reserve(10) succeeds, leaving 100 used.
  if (options_.quota_bytes > 0 && used_bytes_ + bytes > options_.quota_bytes) return false;
  used_bytes_ += bytes;
  return true;
}

void DiskStore::Unreserve(int64_t bytes) {
  std::lock_guard lock(mutex_);
  used_bytes_ -= bytes;
}

int64_t DiskStore::UsedBytes() const {
  std::lock_guard lock(mutex_);
  return used_bytes_;
}

void DiskStore::RemoveUploadLeftovers() {
  const int64_t now = clock_.NowSeconds();
  for (const std::string& name : ListDir(incoming_fd_.get())) {
    struct stat st;
    // In a shared folder a young file may be another process's running upload: with
    // abandoned_upload_seconds 3600, a file written 600 seconds ago is kept, as is one that cannot
    // be stat'ed.
    if (options_.shared_folder &&
        (::fstatat(incoming_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
         now - st.st_mtime < options_.abandoned_upload_seconds)) {
      continue;
    }
    ::unlinkat(incoming_fd_.get(), name.c_str(), 0);
  }
}

bool DiskStore::IsExpired(int64_t mtime) const {
  // Expired once its age reaches the TTL: with TTL 3600 and mtime 1000, from now = 4600 on;
  // SharedStore's ExpireBefore(now - ttl + 1) uses the same boundary.
  return clock_.NowSeconds() - mtime >= options_.ttl_seconds;
}

Status DiskStore::CreateUploadFile(std::string& name, UniqueFd& fd) {
  // Each attempt draws a new counter value; only EEXIST, a leftover of the same name, leads to
  // another try.
  for (int attempt = 0; attempt < 4; ++attempt) {
    name = UploadFileName();
    int raw = ::openat(incoming_fd_.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (raw >= 0) {
      fd = UniqueFd(raw);
      return Status::Ok();
    }
    if (errno != EEXIST) return ErrnoStatus("create upload file", errno);
  }
  return InternalError("no free upload file name");
}

Result<std::unique_ptr<PendingUpload>> DiskStore::BeginUpload() {
  std::string name;
  UniqueFd fd;
  RETURN_IF_ERROR(CreateUploadFile(name, fd));
  return std::unique_ptr<PendingUpload>(
      new DiskPendingUpload(*this, std::move(name), std::move(fd)));
}

Result<std::unique_ptr<PendingUpload>> DiskStore::BeginResumableUpload(const std::string& token,
                                                                       int64_t offset) {
  if (!IsValidToken(token)) return InvalidArgumentError("invalid token");
  // The lock is held from the resuming_ check to the insert below, so two threads resuming one
  // token cannot both get it.
  std::lock_guard lock(mutex_);
  if (resuming_.count(token) != 0) return UploadBusyError();
  std::string name;
  UniqueFd fd;
  int64_t size = 0;
  // Offset 0 drops a held partial of any age and starts a fresh file.
  if (offset == 0) {
    // The client starts over: what an earlier attempt left is not needed.
    (void)DropHeldLocked(token, /*expired_only=*/false);
    RETURN_IF_ERROR(CreateUploadFile(name, fd));
  } else {
    // An expired partial is removed here and answered as expired, not resumed.
    if (DropHeldLocked(token, /*expired_only=*/true))
      return NotFoundError("partial upload expired");
    int raw =
        ::openat(partial_fd_.get(), token.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0) {
      if (errno == ENOENT || errno == ELOOP) return NotFoundError("no partial upload held");
      return ErrnoStatus("open partial upload", errno);
    }
    fd = UniqueFd(raw);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return ErrnoStatus("stat partial upload", errno);
    // The held size must equal the offset: with 5000 bytes held, offset 4096 is refused; O_APPEND
    // makes later writes continue at the end.
    if (st.st_size != offset) return UploadOffsetError();
    // Taken out of partial/ by a rename: of two processes on one folder,
    // only one gets it.
    name = UploadFileName();
    if (::renameat(partial_fd_.get(), token.c_str(), incoming_fd_.get(), name.c_str()) != 0) {
      if (errno == ENOENT) return NotFoundError("no partial upload held");
      return ErrnoStatus("take partial upload", errno);
    }
    // These bytes stayed counted while held; passing them as size lets the destructor give them
    // back if this attempt is dropped.
    size = st.st_size;
  }
  resuming_.insert(token);
  return std::unique_ptr<PendingUpload>(
      new DiskPendingUpload(*this, std::move(name), std::move(fd), token, size));
}

Result<int64_t> DiskStore::HeldUpload(const std::string& token) {
  // An invalid token is answered as nothing held rather than as a bad argument.
  if (!IsValidToken(token)) return NotFoundError("no partial upload held");
  std::lock_guard lock(mutex_);
  // A running resume is reported busy before any expiry check.
  if (resuming_.count(token) != 0) return UploadBusyError();
  if (DropHeldLocked(token, /*expired_only=*/true)) return NotFoundError("partial upload expired");
  struct stat st;
  if (::fstatat(partial_fd_.get(), token.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return NotFoundError("no partial upload held");
    return ErrnoStatus("stat partial upload", errno);
  }
  if (!S_ISREG(st.st_mode)) return NotFoundError("no partial upload held");
  return static_cast<int64_t>(st.st_size);
}

// Answers true only when a file was unlinked; bytes are subtracted only for a regular file.
// Callers hold mutex_; the age is measured from the mtime Seal stamped at Hold, against
// partial_ttl_seconds.
bool DiskStore::DropHeldLocked(const std::string& token, bool expired_only) {
  struct stat st;
  if (::fstatat(partial_fd_.get(), token.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (expired_only && clock_.NowSeconds() - st.st_mtime < options_.partial_ttl_seconds) {
    return false;
  }
  if (::unlinkat(partial_fd_.get(), token.c_str(), 0) != 0) return false;
  if (S_ISREG(st.st_mode)) used_bytes_ -= st.st_size;
  return true;
}

Status DiskStore::HoldUpload(const std::string& incoming_name, const std::string& token) {
  {
    std::lock_guard lock(mutex_);
    // Only this upload's own earlier part could be there, and it took that.
    if (::renameat(incoming_fd_.get(), incoming_name.c_str(), partial_fd_.get(), token.c_str()) !=
        0) {
      return ErrnoStatus("hold partial upload", errno);
    }
  }
  ::fsync(partial_fd_.get());
  return Status::Ok();
}

Status DiskStore::Publish(const std::string& incoming_name, const std::string& token) {
  {
    std::lock_guard lock(mutex_);
    // Under mutex_ because publishing reads claimed_ and may remove an expired transfer.
    RETURN_IF_ERROR(PublishLocked(incoming_name, token));
  }
  SyncTransfersDir();
  return Status::Ok();
}

// Group commit: each caller takes a ticket, one thread at a time fsyncs, and an fsync covers every
// ticket taken before it began. If A (ticket 1) is syncing while B (2) and C (3) wait, B then
// syncs covering 3 and C returns without its own fsync.
void DiskStore::SyncTransfersDir() {
  std::unique_lock lock(sync_mutex_);
  const uint64_t mine = ++syncs_requested_;
  while (syncs_completed_ < mine) {
    if (syncing_) {
      sync_done_.wait(lock);
      continue;
    }
    syncing_ = true;
    // Captured before unlocking, so requests made during the fsync are not marked done by it.
    const uint64_t covers = syncs_requested_;
    lock.unlock();
    ::fsync(transfers_fd_.get());
    lock.lock();
    syncing_ = false;
    syncs_completed_ = covers;
    sync_done_.notify_all();
  }
}

Status DiskStore::PublishLocked(const std::string& incoming_name, const std::string& token) {
  // On EEXIST the existing file is removed only if expired and unclaimed, then the publish is
  // tried once more; a second EEXIST is final.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int rc = ::renameat2(incoming_fd_.get(), incoming_name.c_str(), transfers_fd_.get(),
                         token.c_str(), RENAME_NOREPLACE);
    // EINVAL or ENOSYS means the file system lacks RENAME_NOREPLACE; linkat fails with EEXIST
    // rather than replacing, and the incoming name is then unlinked with its result ignored.
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without RENAME_NOREPLACE: link() refuses to replace too.
      rc = ::linkat(incoming_fd_.get(), incoming_name.c_str(), transfers_fd_.get(), token.c_str(),
                    0);
      if (rc == 0) ::unlinkat(incoming_fd_.get(), incoming_name.c_str(), 0);
    }
    if (rc == 0) return Status::Ok();
    if (errno != EEXIST) return ErrnoStatus("publish upload", errno);
    // Taken, unless by an expired transfer that the sweeper has not reached.
    struct stat st;
    if (attempt > 0 ||
        ::fstatat(transfers_fd_.get(), token.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !IsExpired(st.st_mtime) || claimed_.count(token) != 0) {
      return TransferExistsError();
    }
    (void)RemoveLocked(token);
  }
  return TransferExistsError();
}

Result<bool> DiskStore::Exists(const std::string& token) {
  // Invalid names and expired files read as absent; nothing is removed here.
  if (!IsValidToken(token)) return false;
  struct stat st;
  if (::fstatat(transfers_fd_.get(), token.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode) && !IsExpired(st.st_mtime);
}

Status DiskStore::ListTokens(const std::function<void(const std::vector<std::string>&)>& page) {
  // Tokens go out in pages of 1000: 2500 tokens give pages of 1000, 1000 and 500. Only names are
  // checked, so expired files are listed too.
  constexpr size_t kPage = 1000;
  int fd = ::dup(transfers_fd_.get());
  if (fd < 0) return ErrnoStatus("list transfers", errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return ErrnoStatus("list transfers", error);
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  ::rewinddir(dir);
  std::vector<std::string> tokens;
  for (;;) {
    // errno is cleared first because readdir returns null both at the end and on error.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return ErrnoStatus("list transfers", errno);
      break;
    }
    std::string name = entry->d_name;
    if (!IsValidToken(name)) continue;
    tokens.push_back(std::move(name));
    if (tokens.size() == kPage) {
      page(tokens);
      tokens.clear();
    }
  }
  if (!tokens.empty()) page(tokens);
  return Status::Ok();
}

Result<StoredTransfer> DiskStore::Describe(const std::string& token) {
  if (!IsValidToken(token)) return NotFoundError("no such transfer");
  struct stat st;
  if (::fstatat(transfers_fd_.get(), token.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return NotFoundError("no such transfer");
    return ErrnoStatus("stat transfer", errno);
  }
  // Expired files are hidden as in Exists; the mtime is handed back as the upload time.
  if (!S_ISREG(st.st_mode) || IsExpired(st.st_mtime)) return NotFoundError("no such transfer");
  return StoredTransfer{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)};
}

// Callers hold mutex_. O_NOFOLLOW makes a symlink fail with ELOOP, reported as not found; an
// expired file met here is removed, checked by inode.
Result<TransferStream> DiskStore::OpenLocked(const std::string& token, bool writable,
                                             uint64_t* inode) {
  if (!IsValidToken(token)) return NotFoundError("no such transfer");
  int fd = ::openat(transfers_fd_.get(), token.c_str(),
                    (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return NotFoundError("no such transfer");
    return ErrnoStatus("open transfer", errno);
  }
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoStatus("stat transfer", errno);
  if (!S_ISREG(st.st_mode)) return NotFoundError("no such transfer");
  if (IsExpired(st.st_mtime)) {
    (void)RemoveLocked(token, st.st_ino);
    return NotFoundError("transfer expired");
  }
  if (inode != nullptr) *inode = st.st_ino;
  // Registers a reader of the inode; releasing the stream's reader handle takes mutex_.
  return TransferStream{std::move(owned), st.st_size, AddReaderLocked(st.st_ino)};
}

Result<TransferStream> DiskStore::Open(const std::string& token) {
  std::lock_guard lock(mutex_);
  return OpenLocked(token, /*writable=*/false);
}

Result<std::unique_ptr<ClaimedTransfer>> DiskStore::Claim(const std::string& token,
                                                          int64_t offset) {
  // A refused stream lets go of its reader only once the lock is released:
  // letting go takes the lock.
  TransferStream refused;
  std::lock_guard lock(mutex_);
  // A token claimed in this process reads as not found, the same as a missing one.
  if (claimed_.count(token) != 0) return NotFoundError("transfer is being downloaded");
  uint64_t inode = 0;
  // Writable, so that Reclaim can truncate it once it has been consumed.
  ASSIGN_OR_RETURN(TransferStream stream, OpenLocked(token, /*writable=*/true, &inode));
  // Offset 0 is always allowed, even on an empty file; otherwise it must lie inside: with size
  // 100, offset 99 is accepted and 100 refused.
  if (offset < 0 || (offset > 0 && offset >= stream.size)) {
    refused = std::move(stream);
    return RangeBeyondEndError();
  }
  if (offset > 0 && ::lseek(stream.fd.get(), offset, SEEK_SET) != offset) {
    Status failed = ErrnoStatus("seek transfer", errno);
    refused = std::move(stream);
    return failed;
  }
  stream.offset = offset;
  claimed_.insert(token);
  return std::unique_ptr<ClaimedTransfer>(
      new DiskClaimedTransfer(*this, token, std::move(stream), inode));
}

std::shared_ptr<const void> DiskStore::AddReaderLocked(uint64_t inode) {
  // The handle holds a null pointer, but shared_ptr still runs its deleter when the last copy
  // goes; it captures this, so every stream must be released before the store is destroyed.
  ++readers_[inode].count;
  return std::shared_ptr<const void>(nullptr, [this, inode](const void*) { RemoveReader(inode); });
}

void DiskStore::RemoveReader(uint64_t inode) {
  UniqueFd consumed;
  {
    std::lock_guard lock(mutex_);
    auto it = readers_.find(inode);
    // Only the last reader's release removes the entry and reclaims a parked descriptor, outside
    // the lock.
    if (it == readers_.end() || --it->second.count > 0) return;
    consumed = std::move(it->second.consumed);
    readers_.erase(it);
  }
  if (consumed.valid()) Reclaim(std::move(consumed));
}

void DiskStore::ReclaimWhenUnread(uint64_t inode, UniqueFd fd) {
  {
    std::lock_guard lock(mutex_);
    // While the inode has readers the descriptor is parked in its entry and reclaimed by
    // RemoveReader.
    auto it = readers_.find(inode);
    if (it != readers_.end()) {
      it->second.consumed = std::move(fd);
      return;
    }
  }
  Reclaim(std::move(fd));
}

void DiskStore::Reclaim(UniqueFd fd) {
  // The lambda owns the raw descriptor. Truncating an unlinked but open file frees its disk space
  // at once; in a shared folder another process may still be reading it, so it is only closed.
  auto empty_and_close = [raw = fd.release(), shared = options_.shared_folder] {
    struct stat st;
    // Only a file that no name reaches any more is emptied, and only when
    // no other process may be reading it.
    if (!shared && ::fstat(raw, &st) == 0 && st.st_nlink == 0) (void)::ftruncate(raw, 0);
    ::close(raw);
  };
  // The disk space of what waits here is no longer counted against the
  // quota, so the wait is bounded: past it the caller does the work itself.
  if (reclaims_.backlog() >= kMaxReclaimBacklog) {
    empty_and_close();
  } else {
    reclaims_.Post(empty_and_close);
  }
}

// Callers hold mutex_; inode 0 skips the replaced-file check, and bytes are subtracted only after
// the unlink succeeds.
Status DiskStore::RemoveLocked(const std::string& token, uint64_t inode) {
  struct stat st;
  if (::fstatat(transfers_fd_.get(), token.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? NotFoundError("no such transfer") : ErrnoStatus("stat", errno);
  }
  if (inode != 0 && st.st_ino != inode) return NotFoundError("transfer was replaced");
  if (::unlinkat(transfers_fd_.get(), token.c_str(), 0) != 0) {
    return errno == ENOENT ? NotFoundError("no such transfer") : ErrnoStatus("unlink", errno);
  }
  if (S_ISREG(st.st_mode)) used_bytes_ -= st.st_size;
  return Status::Ok();
}

Status DiskStore::Delete(const std::string& token) {
  if (!IsValidToken(token)) return NotFoundError("no such transfer");
  std::lock_guard lock(mutex_);
  // Removes whatever the age and whether or not the token is claimed; a claim's later Consume then
  // meets NotFound and treats it as done.
  return RemoveLocked(token);
}

int DiskStore::Expire() {
  if (options_.shared_folder) RemoveUploadLeftovers();
  for (const std::string& name : ListDir(partial_fd_.get())) {
    // The lock is taken per entry, not for the whole listing, so other calls run between entries.
    std::lock_guard lock(mutex_);
    (void)DropHeldLocked(name, /*expired_only=*/true);
  }
  int removed = 0;
  for (const std::string& name : ListDir(transfers_fd_.get())) {
    if (!IsValidToken(name)) continue;
    std::lock_guard lock(mutex_);
    struct stat st;
    if (::fstatat(transfers_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only transfers removed are counted; dropped partial uploads are not.
    if (IsExpired(st.st_mtime) && RemoveLocked(name, st.st_ino).ok()) ++removed;
  }
  return removed;
}

}  // namespace velmorin::server

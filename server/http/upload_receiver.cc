#include "server/http/upload_receiver.h"

#include <algorithm>

#include "server/common/request_log.h"
#include "server/common/token.h"

namespace velmorin::server {

namespace {

// The answer to a failure of the store.
int FailureStatus(const Status& st) {
  if (st.SameAs(StorageFullError())) return 507;
  if (st.code() == StatusCode::kUnavailable) return 503;
  return 500;
}
constexpr uint64_t kFormOverhead = 1 << 20;  // room for boundaries and small fields
constexpr uint64_t kMinDrain = 64 << 20;     // a refused body is read at least this far
// How long an upload waits for others to give memory back.
constexpr std::chrono::milliseconds kBudgetWait{2000};
}  // namespace

UploadReceiver::UploadReceiver(TransferStore& store, int64_t max_size, MemoryBudget* budget,
                               int64_t buffer_bytes)
    : store_(store),
      max_size_(max_size),
      drop_after_(static_cast<uint64_t>(max_size) +
                  std::max(static_cast<uint64_t>(max_size), kMinDrain) + kFormOverhead),
      budget_(budget),
      buffer_bytes_(buffer_bytes) {}

UploadReceiver::~UploadReceiver() {
  // Cut off before its end: a resumable upload keeps what arrived. A store
  // that cannot hold it discards it.
  if (pending_ && !resume_token_.empty() && rejected_ == 0) (void)pending_->Hold();
  // Its readers end with a cut container: nothing of it was committed.
  if (live_upload_) live_upload_->Failed();
  pending_.reset();
  ReleaseBuffers();
}

void UploadReceiver::ReleaseBuffers() {
  if (budget_taken_ == 0) return;
  budget_->Give(budget_taken_);
  budget_taken_ = 0;
}

void UploadReceiver::Resumable(std::string token, int64_t offset) {
  resume_token_ = std::move(token);
  resume_offset_ = offset;
}

void UploadReceiver::Refuse(int status) {
  Reject(status);
  drop_after_ = kMinDrain + kFormOverhead;
}

void UploadReceiver::Reject(int status) {
  if (rejected_ != 0) return;
  rejected_ = status;
  if (live_upload_) live_upload_->Failed();
  live_upload_.reset();
  pending_.reset();  // discards everything written so far
  ReleaseBuffers();
  // The answer goes out now; what follows is only drained, not far.
  drop_after_ = std::min(drop_after_, body_bytes_ + kMinDrain);
}

void UploadReceiver::RejectFailure(const Status& st) {
  const int status = FailureStatus(st);
  if (rejected_ == 0 && status != 507) store_failure_ = st.message();
  Reject(status);
}

bool UploadReceiver::BodyBytes(size_t n) {
  body_bytes_ += n;
  if (body_bytes_ > static_cast<uint64_t>(max_size_) + kFormOverhead) Reject(413);
  return body_bytes_ <= drop_after_;
}

void UploadReceiver::OnPart(std::string_view key, std::span<const uint8_t> data, uint64_t offset) {
  // The form parser may announce a part with an empty piece before its
  // bytes, so only a non-empty piece at offset 0 starts a part.
  if (rejected_ != 0 || data.empty()) return;
  if (key == "token") {
    if (offset == 0 && !token_.empty()) return Reject(400);  // a second token part
    if (token_.size() + data.size() > kTokenLength) return Reject(400);
    token_.append(reinterpret_cast<const char*>(data.data()), data.size());
  } else if (key == "myFile") {
    OnFileData(data, offset);
  }
  // Other fields are ignored; BodyBytes bounds their size.
}

void UploadReceiver::OnFileData(std::span<const uint8_t> data, uint64_t offset) {
  if (offset == 0) {
    if (file_started_) return Reject(400);  // a second file part
    file_started_ = true;
    // A resumable upload names its token in the form first, as in its address.
    if (!resume_token_.empty() && token_ != resume_token_) return Reject(400);
    // When the token came first it is complete by now: refuse early.
    if (!token_.empty()) {
      if (!IsValidToken(token_)) return Reject(400);
      Result<bool> taken = store_.Exists(token_);
      if (!taken.ok()) return RejectFailure(taken.status());
      if (*taken) return Reject(409);
    }
  }
  if (resume_offset_ + file_size_ + static_cast<int64_t>(data.size()) > max_size_) {
    return Reject(413);
  }
  if (budget_ != nullptr) {
    // The store buffers the file's bytes up to buffer_bytes_.
    const int64_t held = std::min(file_size_ + static_cast<int64_t>(data.size()), buffer_bytes_);
    if (held > budget_taken_) {
      if (!budget_->Take(held - budget_taken_, kBudgetWait)) {
        store_failure_ = "memory for upload buffers is spent";
        return Reject(503);
      }
      budget_taken_ = held;
    }
  }
  if (!pending_) {
    if (!BeginPending()) return;
    if (live_ != nullptr && resume_offset_ == 0 && IsValidToken(token_)) {
      live_upload_ = live_->Begin(token_, pending_->OpenReader());
    }
  }
  Status st = pending_->Write(data);
  if (!st.ok()) return RejectFailure(st);
  file_size_ += static_cast<int64_t>(data.size());
  if (live_upload_) live_upload_->Grew(file_size_);
}

bool UploadReceiver::BeginPending() {
  Result<std::unique_ptr<PendingUpload>> begun =
      resume_token_.empty() ? store_.BeginUpload()
                            : store_.BeginResumableUpload(resume_token_, resume_offset_);
  if (!begun.ok()) {
    const Status& st = begun.status();
    if (st.SameAs(UploadBusyError()) || st.SameAs(UploadOffsetError()) ||
        st.code() == StatusCode::kNotFound) {
      Reject(409);  // nothing of that size to go on from: the client asks again
    } else {
      RejectFailure(st);
    }
    return false;
  }
  pending_ = std::move(begun).value();
  return true;
}

int UploadReceiver::Finish(bool form_complete) {
  if (rejected_ != 0) return rejected_;
  // A resumption whose rest is empty (everything but the form's end had
  // arrived) brings no file bytes: it still completes what is held.
  if (!pending_ && form_complete && resume_offset_ > 0 && token_ == resume_token_ &&
      !BeginPending()) {
    return rejected_;
  }
  if (!form_complete || !IsValidToken(token_) || !pending_) {
    Reject(400);
    return rejected_;
  }
  // Its readers have every byte now; a consuming one may be done before
  // the commit is.
  if (live_upload_) live_upload_->Complete();
  Status st = pending_->Commit(token_);
  if (!st.ok()) {
    if (st.SameAs(TransferExistsError())) {
      Reject(409);
    } else {
      RejectFailure(st);
    }
    return rejected_;
  }
  pending_.reset();
  ReleaseBuffers();
  if (live_upload_) {
    Status consumed = live_upload_->Committed(store_);
    if (!consumed.ok()) WriteLogLine("velmorin-server: storage: " + consumed.message());
  }
  live_upload_.reset();
  return 200;
}

}  // namespace velmorin::server

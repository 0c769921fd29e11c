#include "server/shared/shared_store.h"

#include <algorithm>

#include "server/common/request_log.h"
#include "server/shared/quota_reconciler.h"
#include "server/store/disk_store.h"

namespace velmorin::server {

namespace {

// Bytes reserved at a time, so that an upload costs one round trip to the
// shared state per block rather than per write.
constexpr int64_t kReserveBlock = 8 << 20;

void LogFailure(const char* what, const Status& st) {
  if (!st.ok())
    WriteLogLine(std::string("velmorin-server: shared quota: ") + what + ": " + st.message());
}

class SharedPendingUpload : public PendingUpload {
 public:
  SharedPendingUpload(std::unique_ptr<PendingUpload> inner, SharedQuota& quota, const Clock& clock)
      : inner_(std::move(inner)), quota_(quota), clock_(clock) {}

  ~SharedPendingUpload() override {
    inner_.reset();  // discards the bytes first
    if (!committed_) LogFailure("reservation not given back", quota_.Unreserve(reserved_));
  }

  Status Write(std::span<const uint8_t> data) override {
    if (failed_) return IoError("upload is closed");
    const int64_t needed = inner_->size() + static_cast<int64_t>(data.size()) - reserved_;
    if (needed > 0) {
      // Close to the quota a whole block may not fit where the bytes do:
      // smaller amounts are tried, down to what this write needs.
      int64_t amount = std::max(needed, kReserveBlock);
      Status st = quota_.Reserve(amount);
      while (st.SameAs(StorageFullError()) && amount > needed) {
        amount = std::max(needed, amount / 4);
        st = quota_.Reserve(amount);
      }
      if (!st.ok()) {
        failed_ = true;
        return st;
      }
      reserved_ += amount;
    }
    Status st = inner_->Write(data);
    if (!st.ok()) failed_ = true;
    return st;
  }

  int64_t size() const override { return inner_->size(); }

  UniqueFd OpenReader() override { return inner_->OpenReader(); }

  Status Hold() override {
    if (failed_) return IoError("upload is closed");
    return inner_->Hold();
  }

  Status Commit(const std::string& token) override {
    if (failed_) return IoError("upload is closed");
    RETURN_IF_ERROR(inner_->Commit(token));
    committed_ = true;
    // The transfer is stored; a count that cannot be written now is logged
    // (the reservation then stays counted until this instance stops).
    LogFailure("upload not counted",
               quota_.Stored(token, inner_->size(), reserved_, clock_.NowSeconds()));
    return Status::Ok();
  }

 private:
  std::unique_ptr<PendingUpload> inner_;
  SharedQuota& quota_;
  const Clock& clock_;
  int64_t reserved_ = 0;
  bool failed_ = false;
  bool committed_ = false;
};

class SharedClaimedTransfer : public ClaimedTransfer {
 public:
  SharedClaimedTransfer(std::string token, std::unique_ptr<ClaimLease> lease,
                        std::unique_ptr<ClaimedTransfer> inner, ClaimService& claims,
                        SharedQuota& quota, int64_t ttl_seconds)
      : token_(std::move(token)),
        lease_(std::move(lease)),
        inner_(std::move(inner)),
        claims_(claims),
        quota_(quota),
        ttl_seconds_(ttl_seconds) {}

  TransferStream& stream() override { return inner_->stream(); }

  Status Consume() override {
    Status st = inner_->Consume();
    if (!st.ok()) {
      // Delivered, but the store has not confirmed its removal: no other
      // instance may claim it meanwhile, also once this claim is released.
      Status marked = claims_.MarkConsumed(token_, ttl_seconds_);
      if (!marked.ok()) {
        WriteLogLine("velmorin-server: claims: delivered transfer " + token_ +
                     " not marked consumed: " + marked.message());
      }
      return st;
    }
    LogFailure("consumed transfer not subtracted", quota_.Removed(token_));
    return Status::Ok();
  }

 private:
  const std::string token_;
  // Destroyed in reverse order: the local hold before the shared claim.
  std::unique_ptr<ClaimLease> lease_;
  std::unique_ptr<ClaimedTransfer> inner_;
  ClaimService& claims_;
  SharedQuota& quota_;
  const int64_t ttl_seconds_;
};

}  // namespace

Result<std::unique_ptr<PendingUpload>> SharedStore::BeginResumableUpload(const std::string& token,
                                                                         int64_t offset) {
  ASSIGN_OR_RETURN(std::unique_ptr<PendingUpload> inner,
                   inner_.BeginResumableUpload(token, offset));
  // The bytes held are reserved again with the first write.
  return std::unique_ptr<PendingUpload>(new SharedPendingUpload(std::move(inner), quota_, clock_));
}

Result<std::unique_ptr<PendingUpload>> SharedStore::BeginUpload() {
  ASSIGN_OR_RETURN(std::unique_ptr<PendingUpload> inner, inner_.BeginUpload());
  return std::unique_ptr<PendingUpload>(new SharedPendingUpload(std::move(inner), quota_, clock_));
}

Result<std::unique_ptr<ClaimedTransfer>> SharedStore::Claim(const std::string& token,
                                                            int64_t offset) {
  ASSIGN_OR_RETURN(std::unique_ptr<ClaimLease> lease, claims_.Acquire(token));
  // Released again (with the lease) when the transfer is missing or expired,
  // or the offset lies beyond its end.
  ASSIGN_OR_RETURN(std::unique_ptr<ClaimedTransfer> inner, inner_.Claim(token, offset));
  return std::unique_ptr<ClaimedTransfer>(new SharedClaimedTransfer(
      token, std::move(lease), std::move(inner), claims_, quota_, ttl_seconds_));
}

Status SharedStore::Delete(const std::string& token) {
  RETURN_IF_ERROR(inner_.Delete(token));
  LogFailure("deleted transfer not subtracted", quota_.Removed(token));
  return Status::Ok();
}

int SharedStore::Expire() {
  Result<int> forgotten = quota_.ExpireBefore(clock_.NowSeconds() - ttl_seconds_ + 1);
  if (!forgotten.ok()) LogFailure("expired transfers not subtracted", forgotten.status());
  const int removed = inner_.Expire();
  if (reconcile_interval_.count() > 0) {
    if (Result<bool> due = quota_.ReconcileDue(reconcile_interval_); due.ok() && *due) {
      // What changed in the last minute (or interval, when shorter) is
      // left to the instances changing it, and what expires within the
      // next one to expiry.
      const int64_t settle = std::min<int64_t>(60, reconcile_interval_.count());
      const int64_t now = clock_.NowSeconds();
      Result<ReconciledCounts> counts =
          ReconcileQuota(inner_, quota_, now - settle, now - ttl_seconds_ + settle);
      if (!counts.ok()) {
        LogFailure("not brought in line with the store", counts.status());
      } else if (counts->counted > 0 || counts->forgotten > 0) {
        WriteLogLine("velmorin-server: shared quota: counted " + std::to_string(counts->counted) +
                     " uncounted transfer(s), forgot " + std::to_string(counts->forgotten) +
                     " removed one(s)");
      }
    }
  }
  return removed;
}

}  // namespace velmorin::server

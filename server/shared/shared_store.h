// SharedStore: a TransferStore that several server instances use at once.
// It wraps the store that holds the bytes (DiskStore on a shared folder, or
// object storage) and settles what the instances must agree on through
// shared state:
//   - a consuming download first takes the token's claim (ClaimService), so
//     that one instance at a time streams it; the claim is held until the
//     download is consumed or broken off, and runs out if the instance dies;
//   - uploads reserve their bytes against the shared quota (SharedQuota) in
//     blocks as they arrive; commit, consume, delete and expiry keep the
//     shared count exact.
// When the shared state cannot be reached, claims and uploads fail with
// UnavailableError (the server answers 503); previews do not need it.
// The inner store should run without a quota of its own.
// Thread-safety: see TransferStore; `inner`, `claims`, `quota` and `clock`
// must outlive the store.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/common/clock.h"
#include "server/shared/shared_state.h"
#include "server/store/transfer_store.h"

namespace velmorin::server {

class SharedStore : public TransferStore {
 public:
  // Every `reconcile_interval` one of the instances sharing the quota
  // brings it back in line with the store, during a sweep (Expire).
  SharedStore(TransferStore& inner, ClaimService& claims, SharedQuota& quota, const Clock& clock,
              int64_t ttl_seconds, std::chrono::seconds reconcile_interval = std::chrono::hours(1))
      : inner_(inner),
        claims_(claims),
        quota_(quota),
        clock_(clock),
        ttl_seconds_(ttl_seconds),
        reconcile_interval_(reconcile_interval) {}

  Result<std::unique_ptr<PendingUpload>> BeginUpload() override;
  // Partial uploads are the inner store's; while held, their bytes are not
  // in the shared quota (only in the inner store's own count, if it keeps
  // one).
  Result<std::unique_ptr<PendingUpload>> BeginResumableUpload(const std::string& token,
                                                              int64_t offset) override;
  Result<int64_t> HeldUpload(const std::string& token) override { return inner_.HeldUpload(token); }
  Result<bool> Exists(const std::string& token) override { return inner_.Exists(token); }
  Result<TransferStream> Open(const std::string& token) override { return inner_.Open(token); }
  Result<std::unique_ptr<ClaimedTransfer>> Claim(const std::string& token, int64_t offset) override;
  Status Delete(const std::string& token) override;
  int Expire() override;
  int64_t UsedBytes() const override { return inner_.UsedBytes(); }
  Status ListTokens(const std::function<void(const std::vector<std::string>&)>& page) override {
    return inner_.ListTokens(page);
  }
  Result<StoredTransfer> Describe(const std::string& token) override {
    return inner_.Describe(token);
  }

 private:
  TransferStore& inner_;
  ClaimService& claims_;
  SharedQuota& quota_;
  const Clock& clock_;
  const int64_t ttl_seconds_;
  const std::chrono::seconds reconcile_interval_;
};

}  // namespace velmorin::server

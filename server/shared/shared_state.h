// The state that several server instances in front of one shared
// TransferStore must agree on, as three small interfaces. The single-machine
// server keeps it in its own process (DiskStore's claims, RateLimiter,
// DiskStore's quota); a scaled-out set shares it through a store such as
// Redis (see redis_claims.h, redis_quota.h, redis_rate_limiter.h).
//
// Every call may fail with UnavailableError when the shared store cannot be
// reached; callers answer such requests with 503 and try again on the next.
// Thread-safety: implementations allow calls from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "server/shared/rate_limiter.h"

namespace velmorin::server {

// A held claim on a token. It stays held while the object lives (the
// implementation renews it); destroying it releases it. Should the process
// die, the claim runs out on its own after its lease.
class ClaimLease {
 public:
  virtual ~ClaimLease() = default;
};

// One-time claims for consuming downloads.
class ClaimService {
 public:
  virtual ~ClaimService() = default;
  // NotFound when another holder has the claim, or when the token was
  // marked consumed.
  virtual Result<std::unique_ptr<ClaimLease>> Acquire(const std::string& token) = 0;
  // Blocks every later claim of `token` for `ttl_seconds`, also once the
  // claim held now is released: for a transfer that was delivered but
  // whose removal from the store has not been confirmed yet. Claims that
  // live in one process only need not (the process keeps the token
  // blocked itself).
  virtual Status MarkConsumed(const std::string& /*token*/, int64_t /*ttl_seconds*/) {
    return Status::Ok();
  }
};

// The storage quota as one byte count shared by every instance: bytes of
// stored transfers plus bytes reserved by uploads in progress.
class SharedQuota {
 public:
  virtual ~SharedQuota() = default;
  // Reserves `bytes` for an upload in progress. StorageFullError() when
  // that would pass the quota.
  virtual Status Reserve(int64_t bytes) = 0;
  // Gives back reserved bytes.
  virtual Status Unreserve(int64_t bytes) = 0;
  // Turns `reserved` bytes into the stored transfer `token` of `size`
  // bytes, uploaded at `now` (seconds); a stored entry of the same token
  // is replaced.
  virtual Status Stored(const std::string& token, int64_t size, int64_t reserved, int64_t now) = 0;
  // Forgets the stored transfer `token` (consumed or deleted); doing so
  // twice is harmless.
  virtual Status Removed(const std::string& token) = 0;
  // Forgets every stored transfer uploaded before `before` (seconds);
  // answers how many.
  virtual Result<int> ExpireBefore(int64_t before) = 0;

  // For bringing the count back in line with a listing of the store (see
  // quota_reconciler.h):
  // Of `tokens`, those without a stored entry.
  virtual Result<std::vector<std::string>> Uncounted(const std::vector<std::string>& tokens) = 0;
  // Counts the stored transfer `token` of `size` bytes, uploaded at
  // `created`, unless it is counted already; true when it was not.
  virtual Result<bool> CountStored(const std::string& token, int64_t size, int64_t created) = 0;
  // Hands every stored entry, as its token and upload time, to `page`, some
  // at a time. Entries added or removed meanwhile may or may not be seen.
  using CountedPage = std::vector<std::pair<std::string, int64_t>>;
  virtual Status ListCounted(const std::function<void(const CountedPage&)>& page) = 0;
  // True for one caller at most once per `interval`, among every instance
  // sharing the count: that caller brings it back in line now.
  virtual Result<bool> ReconcileDue(std::chrono::seconds interval) = 0;
};

// Rate limits whose windows may be shared by several instances. Answers the
// seconds an address must wait (0: go ahead), as RateLimiter::Admit.
class RequestLimiter {
 public:
  virtual ~RequestLimiter() = default;
  virtual Result<int64_t> Admit(const std::string& address, RequestKind kind) = 0;
  virtual void RecordMiss(const std::string& address) = 0;
  // Forgets windows that have ended (where the store does not on its own).
  virtual void Prune() = 0;
};

// The in-process RateLimiter as a RequestLimiter.
class LocalRequestLimiter : public RequestLimiter {
 public:
  explicit LocalRequestLimiter(RateLimiter& limiter) : limiter_(limiter) {}
  Result<int64_t> Admit(const std::string& address, RequestKind kind) override {
    return limiter_.Admit(address, kind);
  }
  void RecordMiss(const std::string& address) override { limiter_.RecordMiss(address); }
  void Prune() override { limiter_.Prune(); }

 private:
  RateLimiter& limiter_;
};

}  // namespace velmorin::server

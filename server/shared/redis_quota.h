// RedisQuota: the storage quota as byte counts in Redis, shared by every
// instance that stores into the same TransferStore.
//
// Keys (under the prefix):
//   quota:used      bytes of stored transfers
//   quota:stored    hash: token -> "<size> <upload time>", so that a
//                   consumed or expired transfer is subtracted exactly once
//                   whichever instance removes it
//   quota:expiry    sorted set: token by upload time, so that expiry reads
//                   only the entries that are due, a batch at a time
//                   (entries stored without it are indexed a few pages of
//                   the hash per sweep)
//   quota:uploads   hash: holder -> bytes reserved by its running uploads
//   holders         hash: holder -> time (ms, Redis's clock) until which
//                   the holder counts as alive
//   quota:reconciled  set with a lease by the instance that last brought
//                   quota:stored in line with the store
// A holder renews its entry in `holders` three times per `liveness`; the
// reservations of a holder that stopped renewing (it died mid-upload) are
// dropped at the next reservation of any instance, so a crash leaks no
// quota.
// Thread-safety: see SharedQuota; the RedisClient must outlive this.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "server/shared/periodic_task.h"
#include "server/shared/redis_client.h"
#include "server/shared/shared_state.h"

namespace velmorin::server {

class RedisQuota : public SharedQuota {
 public:
  // `quota_bytes` 0: no limit (the bytes are still counted).
  RedisQuota(RedisClient& redis, std::string prefix, std::string holder, int64_t quota_bytes,
             std::chrono::milliseconds liveness);
  ~RedisQuota() override;

  Status Reserve(int64_t bytes) override;
  Status Unreserve(int64_t bytes) override;
  Status Stored(const std::string& token, int64_t size, int64_t reserved, int64_t now) override;
  Status Removed(const std::string& token) override;
  Result<int> ExpireBefore(int64_t before) override;
  Result<std::vector<std::string>> Uncounted(const std::vector<std::string>& tokens) override;
  Result<bool> CountStored(const std::string& token, int64_t size, int64_t created) override;
  Status ListCounted(const std::function<void(const CountedPage&)>& page) override;
  Result<bool> ReconcileDue(std::chrono::seconds interval) override;

 private:
  Status Heartbeat();
  // Adds entries of quota:stored that the index misses, a few pages on
  // from where the last call ended.
  Status IndexSome();

  RedisClient& redis_;
  const std::string used_key_;
  const std::string stored_key_;
  const std::string uploads_key_;
  const std::string expiry_key_;
  const std::string holders_key_;
  const std::string reconciled_key_;
  const std::string holder_;
  const int64_t quota_bytes_;
  const std::chrono::milliseconds liveness_;
  std::unique_ptr<PeriodicTask> heartbeat_;
  std::mutex index_mutex_;
  std::string index_cursor_ = "0";  // guarded by index_mutex_
};

}  // namespace velmorin::server

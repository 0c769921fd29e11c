// RedisClaims: one-time download claims held in Redis, so that of several
// instances serving the same transfers only one streams a token at a time.
//
// A claim is the key <prefix>claim:<token> set only if absent (and only
// while no <prefix>consumed:<token> says the transfer was delivered),
// holding this holder's random value and expiring after the lease. While the lease
// object lives, a thread renews every held claim three times per lease, all
// in one round trip, and every second after a renewal failed (only while
// the key still holds the holder's value); destroying it
// deletes the key (again only with the holder's value). A process that dies
// renews nothing, so its claims run out after one lease and the transfer
// can be downloaded again.
// Thread-safety: see ClaimService; the RedisClient must outlive this.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/shared/periodic_task.h"
#include "server/shared/redis_client.h"
#include "server/shared/shared_state.h"

namespace velmorin::server {

class RedisClaims : public ClaimService {
 public:
  // `holder` names this instance (unique among the instances).
  RedisClaims(RedisClient& redis, std::string prefix, std::string holder,
              std::chrono::milliseconds lease);
  ~RedisClaims() override;

  Result<std::unique_ptr<ClaimLease>> Acquire(const std::string& token) override;
  // The key <prefix>consumed:<token>, which Acquire checks.
  Status MarkConsumed(const std::string& token, int64_t ttl_seconds) override;

 private:
  class Lease;
  void Release(uint64_t id);
  void RenewAll();

  RedisClient& redis_;
  const std::string prefix_;
  const std::string holder_;
  const std::chrono::milliseconds lease_;
  std::atomic<uint64_t> next_id_{1};
  struct Held {
    std::string key;
    std::string value;
  };
  std::mutex mutex_;
  std::map<uint64_t, Held> held_;  // guarded by mutex_
  // Touched by the renewer's thread only.
  std::chrono::steady_clock::time_point last_renewal_ = std::chrono::steady_clock::now();
  bool renew_failed_ = false;
  std::unique_ptr<PeriodicTask> renewer_;
};

}  // namespace velmorin::server

// RedisRateLimiter: RateLimiter's fixed windows kept in Redis, so that every
// instance counts an address's requests against the same budget.
//
// Windows are aligned to Redis's clock (window n covers
// [n * window, (n + 1) * window)), so all instances agree on when one ends.
// Per address and window one key per count:
//   <prefix>rate:<window n>:<u|d|m>:<address>
// expiring with its window. One round trip per request.
// Thread-safety: see RequestLimiter; the RedisClient must outlive this.
#pragma once

#include <string>

#include "server/shared/redis_client.h"
#include "server/shared/shared_state.h"

namespace velmorin::server {

class RedisRateLimiter : public RequestLimiter {
 public:
  RedisRateLimiter(RedisClient& redis, std::string prefix, RateLimits limits);

  Result<int64_t> Admit(const std::string& address, RequestKind kind) override;
  void RecordMiss(const std::string& address) override;
  void Prune() override {}  // the keys expire on their own

 private:
  RedisClient& redis_;
  const std::string prefix_;
  const RateLimits limits_;
};

}  // namespace velmorin::server

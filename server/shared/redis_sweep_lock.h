// RedisSweepLock: lets one instance at a time, of those sharing one Redis,
// sweep the shared store (the expiry of transfers reads every stored
// transfer's entry in the listing of the store), instead of each of them
// every minute.
// The lock is the key "sweep" (under the prefix) holding the holder's name,
// set only when absent and with a lease, so that an instance that dies
// while sweeping holds it no longer than the lease. Release deletes it
// only while it is still this holder's.
// Thread-safety: as RedisClient; the client must outlive the lock.
#pragma once

#include <chrono>
#include <string>

#include "base/status.h"
#include "server/shared/redis_client.h"

namespace velmorin::server {

class RedisSweepLock {
 public:
  RedisSweepLock(RedisClient& redis, const std::string& prefix, std::string holder,
                 std::chrono::milliseconds lease)
      : redis_(redis), key_(prefix + "sweep"), holder_(std::move(holder)), lease_(lease) {}

  // True when this holder has the lock now.
  Result<bool> Acquire();
  Status Release();

 private:
  RedisClient& redis_;
  const std::string key_;
  const std::string holder_;
  const std::chrono::milliseconds lease_;
};

}  // namespace velmorin::server

/*
 * Acquire is a single SET with NX and PX, and Release compares and deletes inside one script, so
 * no other instance's SET can land between the check and the DEL.
 */
#include "server/shared/redis_sweep_lock.h"

namespace velmorin::server {

namespace {

// KEYS: lock; ARGV: holder.
constexpr const char* kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

}  // namespace

Result<bool> RedisSweepLock::Acquire() {
  ASSIGN_OR_RETURN(RedisReply reply, redis_.Command({"SET", key_, holder_, "NX", "PX",
                                                     std::to_string(lease_.count())}));
  return reply.type == RedisReply::Type::kStatus;  // "OK"; nil when held
}

Status RedisSweepLock::Release() { return redis_.Eval(kRelease, {key_}, {holder_}).status(); }

}  // namespace velmorin::server

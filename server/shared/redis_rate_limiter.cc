#include "server/shared/redis_rate_limiter.h"

#include "server/common/request_log.h"

namespace velmorin::server {

namespace {

// ARGV: prefix, address, kind ("u" or "d"), window seconds, limit of the
// kind, miss limit (downloads only). Counts the request and answers 0, or
// answers the seconds until the window ends when a limit is reached (the
// request is then not counted).
constexpr const char* kAdmit =
    "local now = tonumber(redis.call('TIME')[1]) local window = tonumber(ARGV[4]) "
    "local n = math.floor(now / window) local wait = (n + 1) * window - now "
    "local base = ARGV[1] .. 'rate:' .. n .. ':' "
    "local key = base .. ARGV[3] .. ':' .. ARGV[2] "
    "local limit = tonumber(ARGV[5]) "
    "if limit > 0 and tonumber(redis.call('GET', key) or '0') >= limit then return wait end "
    "if ARGV[3] == 'd' then "
    "  local misses = tonumber(ARGV[6]) "
    "  if misses > 0 and tonumber(redis.call('GET', base .. 'm:' .. ARGV[2]) or '0') >= misses "
    "  then return wait end "
    "end "
    "redis.call('INCR', key) redis.call('EXPIRE', key, wait + 1) return 0";

// ARGV: prefix, address, window seconds.
constexpr const char* kMiss =
    "local now = tonumber(redis.call('TIME')[1]) local window = tonumber(ARGV[3]) "
    "local n = math.floor(now / window) "
    "local key = ARGV[1] .. 'rate:' .. n .. ':m:' .. ARGV[2] "
    "redis.call('INCR', key) redis.call('EXPIRE', key, (n + 1) * window - now + 1) return 1";

}  // namespace

RedisRateLimiter::RedisRateLimiter(RedisClient& redis, std::string prefix, RateLimits limits)
    : redis_(redis), prefix_(std::move(prefix)), limits_(limits) {}

Result<int64_t> RedisRateLimiter::Admit(const std::string& address, RequestKind kind) {
  const bool upload = kind == RequestKind::kUpload;
  ASSIGN_OR_RETURN(
      RedisReply reply,
      redis_.Eval(kAdmit, {},
                  {prefix_, address, upload ? "u" : "d", std::to_string(limits_.window_seconds),
                   std::to_string(upload ? limits_.uploads : limits_.downloads),
                   std::to_string(limits_.misses)}));
  return reply.integer;
}

void RedisRateLimiter::RecordMiss(const std::string& address) {
  Status st =
      redis_.Eval(kMiss, {}, {prefix_, address, std::to_string(limits_.window_seconds)}).status();
  if (!st.ok()) WriteLogLine("velmorin-server: miss not counted: " + st.message());
}

}  // namespace velmorin::server

/*
 * Keeps the shared storage quota in Redis as Lua scripts run through EVAL, so each update that
 * touches several keys runs atomically on the server. Reserve adds the caller's bytes to this
 * holder's reservation only while stored bytes plus live reservations stay within the quota.
 * Stored then moves those bytes from the reservation into quota:used and records the token.
 * Unreserve gives them back when the upload is dropped. Removed and ExpireBefore subtract a
 * token's size only while its quota:stored entry exists, so each size comes off once. A background
 * task renews this holder's liveness, which decides whether its reservations still count.
 */
#include "server/shared/redis_quota.h"

#include <cstdlib>

#include "server/common/request_log.h"
#include "server/store/disk_store.h"

namespace velmorin::server {

namespace {

// Redis's clock in ms, the same for every instance.
#define VELMORIN_REDIS_NOW                                                                        \
  "local t = redis.call('TIME') local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / " \
  "1000) "

// KEYS: holders; ARGV: holder, liveness ms.
constexpr const char* kHeartbeat =
    VELMORIN_REDIS_NOW "redis.call('HSET', KEYS[1], ARGV[1], now + tonumber(ARGV[2])) return 1";

// KEYS: used, uploads, holders; ARGV: holder, bytes, quota, liveness ms.
// Answers 1 when reserved, 0 when the quota is full.
constexpr const char* kReserve = VELMORIN_REDIS_NOW
    "redis.call('HSET', KEYS[3], ARGV[1], now + tonumber(ARGV[4])) "
    "local used = tonumber(redis.call('GET', KEYS[1]) or '0') "
    "local uploads = redis.call('HGETALL', KEYS[2]) "
    "for i = 1, #uploads, 2 do "
    "  local alive = tonumber(redis.call('HGET', KEYS[3], uploads[i]) or '0') "
    "  if alive > now then used = used + tonumber(uploads[i + 1]) "
    "  else redis.call('HDEL', KEYS[2], uploads[i]) redis.call('HDEL', KEYS[3], uploads[i]) end "
    "end "
    "local bytes = tonumber(ARGV[2]) local quota = tonumber(ARGV[3]) "
    "if quota > 0 and used + bytes > quota then return 0 end "
    "redis.call('HINCRBY', KEYS[2], ARGV[1], bytes) return 1";

// KEYS: uploads; ARGV: holder, bytes.
constexpr const char* kUnreserve =
    "if redis.call('HINCRBY', KEYS[1], ARGV[1], -tonumber(ARGV[2])) <= 0 then "
    "redis.call('HDEL', KEYS[1], ARGV[1]) end return 1";

// KEYS: used, stored, uploads, expiry; ARGV: holder, token, size, reserved,
// time.
constexpr const char* kStored =
    "if redis.call('HINCRBY', KEYS[3], ARGV[1], -tonumber(ARGV[4])) <= 0 then "
    "redis.call('HDEL', KEYS[3], ARGV[1]) end "
    "local old = redis.call('HGET', KEYS[2], ARGV[2]) "
    "if old then redis.call('DECRBY', KEYS[1], tonumber(string.match(old, '^%d+'))) end "
    "redis.call('HSET', KEYS[2], ARGV[2], ARGV[3] .. ' ' .. ARGV[5]) "
    "redis.call('ZADD', KEYS[4], ARGV[5], ARGV[2]) "
    "redis.call('INCRBY', KEYS[1], ARGV[3]) return 1";

// KEYS: used, stored, expiry; ARGV: token.
constexpr const char* kRemoved =
    "redis.call('ZREM', KEYS[3], ARGV[1]) "
    "local old = redis.call('HGET', KEYS[2], ARGV[1]) "
    "if not old then return 0 end "
    "redis.call('HDEL', KEYS[2], ARGV[1]) "
    "redis.call('DECRBY', KEYS[1], tonumber(string.match(old, '^%d+'))) return 1";

// KEYS: used, stored, expiry; ARGV: time before which entries are removed,
// how many to look at. Answers {removed, looked at}.
constexpr const char* kExpire =
    "local due = redis.call('ZRANGEBYSCORE', KEYS[3], '-inf', '(' .. ARGV[1], 'LIMIT', 0, "
    "tonumber(ARGV[2])) local removed = 0 "
    "for _, token in ipairs(due) do "
    "  redis.call('ZREM', KEYS[3], token) "
    "  local entry = redis.call('HGET', KEYS[2], token) "
    "  local size, time = string.match(entry or '', '^(%d+) (%d+)$') "
    "  if time and tonumber(time) < tonumber(ARGV[1]) then "
    "    redis.call('HDEL', KEYS[2], token) redis.call('DECRBY', KEYS[1], tonumber(size)) "
    "    removed = removed + 1 "
    "  elseif time then redis.call('ZADD', KEYS[3], time, token) end "
    "end return {removed, #due}";

// KEYS: expiry; ARGV: token, time, token, time, ... Indexes entries stored
// before the index was kept.
constexpr const char* kIndex =
    "for i = 1, #ARGV, 2 do "
    "  local time = string.match(ARGV[i + 1], '^%d+ (%d+)$') "
    "  if time then redis.call('ZADD', KEYS[1], 'NX', time, ARGV[i]) end "
    "end return 1";

// KEYS: used, stored, expiry; ARGV: token, size, time. Answers 1 when the
// entry was missing and is added.
constexpr const char* kCountStored =
    "if redis.call('HSETNX', KEYS[2], ARGV[1], ARGV[2] .. ' ' .. ARGV[3]) == 0 then return 0 end "
    "redis.call('ZADD', KEYS[3], ARGV[3], ARGV[1]) "
    "redis.call('INCRBY', KEYS[1], ARGV[2]) return 1";

// Entries looked at per call, so that no call holds Redis for long.
constexpr int kExpireBatch = 500;
// HSCAN COUNT is only a hint, so one sweep indexes roughly up to 50 × 500 entries before resuming
// from the saved cursor on the next sweep.
constexpr int kIndexPages = 50;  // pages of the hash indexed per sweep

#undef VELMORIN_REDIS_NOW

}  // namespace

// The synchronous first heartbeat makes this holder count as alive before its first reservation; a
// failure here is ignored and the periodic task retries.
RedisQuota::RedisQuota(RedisClient& redis, std::string prefix, std::string holder,
                       int64_t quota_bytes, std::chrono::milliseconds liveness)
    : redis_(redis),
      used_key_(prefix + "quota:used"),
      stored_key_(prefix + "quota:stored"),
      uploads_key_(prefix + "quota:uploads"),
      expiry_key_(prefix + "quota:expiry"),
      holders_key_(prefix + "holders"),
      reconciled_key_(prefix + "quota:reconciled"),
      holder_(std::move(holder)),
      quota_bytes_(quota_bytes),
      liveness_(liveness) {
  (void)Heartbeat();
  // The period is a third of the liveness with a 10 ms floor; for example 30000 ms gives a
  // heartbeat every 10000 ms, and 20 ms gives 10 ms.
  heartbeat_ = std::make_unique<PeriodicTask>(
      std::max(liveness_ / 3, std::chrono::milliseconds(10)), [this] {
        // Failures are only logged; if renewals keep failing past the liveness, other instances
        // drop this holder's reservations at their next Reserve.
        if (Status st = Heartbeat(); !st.ok()) {
          WriteLogLine("velmorin-server: quota heartbeat: " + st.message());
        }
      });
}

// Stops the heartbeat thread before any member it reads is destroyed; the holder's entry in
// holders is not deleted and simply lapses.
RedisQuota::~RedisQuota() { heartbeat_.reset(); }

// Sets this holder's entry to Redis's own time plus liveness, so instances with skewed clocks
// agree on when it lapses.
Status RedisQuota::Heartbeat() {
  return redis_.Eval(kHeartbeat, {holders_key_}, {holder_, std::to_string(liveness_.count())})
      .status();
}

Status RedisQuota::Reserve(int64_t bytes) {
  ASSIGN_OR_RETURN(RedisReply reply,
                   redis_.Eval(kReserve, {used_key_, uploads_key_, holders_key_},
                               {holder_, std::to_string(bytes), std::to_string(quota_bytes_),
                                std::to_string(liveness_.count())}));
  // Any reply other than integer 1 maps to StorageFullError. Example: used 900, live reservations
  // 50, bytes 100, quota 1000 gives 1050 > 1000, so it is refused; with quota 0 it is always
  // reserved.
  return reply.integer == 1 ? Status::Ok() : StorageFullError();
}

Status RedisQuota::Unreserve(int64_t bytes) {
  // Zero or negative bytes skip the round trip. The script deletes the holder's field once it
  // falls to zero or below.
  if (bytes <= 0) return Status::Ok();
  return redis_.Eval(kUnreserve, {uploads_key_}, {holder_, std::to_string(bytes)}).status();
}

// If the token already has an entry, its old size is subtracted before the new size is added. For
// example an entry "300 …" stored again with size 500 changes used by +200. The token's expiry
// score becomes `now`.
Status RedisQuota::Stored(const std::string& token, int64_t size, int64_t reserved, int64_t now) {
  return redis_
      .Eval(kStored, {used_key_, stored_key_, uploads_key_, expiry_key_},
            {holder_, token, std::to_string(size), std::to_string(reserved), std::to_string(now)})
      .status();
}

// ZREM runs even without an entry. The script answers 0 and subtracts nothing when the hash entry
// is already gone, so a second removal of the same token changes no count.
Status RedisQuota::Removed(const std::string& token) {
  return redis_.Eval(kRemoved, {used_key_, stored_key_, expiry_key_}, {token}).status();
}

// The mutex keeps concurrent sweeps from sharing one cursor. The cursor outlives the call, so each
// sweep continues the scan where the previous one stopped.
Status RedisQuota::IndexSome() {
  std::lock_guard lock(index_mutex_);
  for (int page = 0; page < kIndexPages; ++page) {
    ASSIGN_OR_RETURN(RedisReply reply, redis_.Command({"HSCAN", stored_key_, index_cursor_, "COUNT",
                                                       std::to_string(kExpireBatch)}));
    if (reply.elements.size() != 2) return UnavailableError("redis: unexpected HSCAN reply");
    std::vector<std::string> pairs;
    for (const RedisReply& element : reply.elements[1].elements) pairs.push_back(element.text);
    // HSCAN's page alternates token and "<size> <time>", which is exactly the token, time pairs
    // kIndex reads. Its ZADD NX leaves tokens that are already indexed untouched.
    if (!pairs.empty()) RETURN_IF_ERROR(redis_.Eval(kIndex, {expiry_key_}, pairs).status());
    index_cursor_ = reply.elements[0].text;
    if (index_cursor_ == "0") break;  // a full pass; the next sweep starts another
  }
  return Status::Ok();
}

Result<int> RedisQuota::ExpireBefore(int64_t before) {
  // Indexing first lets entries stored without an expiry score be found by this sweep's range
  // query.
  RETURN_IF_ERROR(IndexSome());
  int removed = 0;
  // Each batch looks at up to 500 due index entries. Entries whose stored time is not yet due go
  // back at that time, which is at or after `before`, so they leave the range and the loop ends.
  // Example: 1200 due entries are looked at as 500, 500 and 200.
  for (;;) {
    ASSIGN_OR_RETURN(RedisReply reply,
                     redis_.Eval(kExpire, {used_key_, stored_key_, expiry_key_},
                                 {std::to_string(before), std::to_string(kExpireBatch)}));
    if (reply.elements.size() != 2) return UnavailableError("redis: unexpected expiry reply");
    // Only entries actually deleted from quota:stored count; index entries without a hash entry
    // are just dropped.
    removed += static_cast<int>(reply.elements[0].integer);
    if (reply.elements[1].integer < kExpireBatch) return removed;
  }
}

Result<std::vector<std::string>> RedisQuota::Uncounted(const std::vector<std::string>& tokens) {
  std::vector<std::string> missing;
  // An empty list returns without a round trip, since HMGET needs at least one field.
  if (tokens.empty()) return missing;
  std::vector<std::string> words = {"HMGET", stored_key_};
  words.insert(words.end(), tokens.begin(), tokens.end());
  ASSIGN_OR_RETURN(RedisReply reply, redis_.Command(words));
  if (reply.elements.size() != tokens.size()) {
    return UnavailableError("redis: unexpected HMGET reply");
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    // HMGET answers in the order of the fields asked for, with nil for each token that has no
    // entry.
    if (reply.elements[i].type == RedisReply::Type::kNil) missing.push_back(tokens[i]);
  }
  return missing;
}

// HSETNX leaves an existing entry and quota:used untouched, so counting the same token twice adds
// its size only once; true only when it was added.
Result<bool> RedisQuota::CountStored(const std::string& token, int64_t size, int64_t created) {
  ASSIGN_OR_RETURN(RedisReply reply,
                   redis_.Eval(kCountStored, {used_key_, stored_key_, expiry_key_},
                               {token, std::to_string(size), std::to_string(created)}));
  return reply.integer == 1;
}

// A full HSCAN pass from cursor 0 back to 0; as with any SCAN, an entry may be seen more than once
// across pages.
Status RedisQuota::ListCounted(const std::function<void(const CountedPage&)>& page) {
  std::string cursor = "0";
  do {
    ASSIGN_OR_RETURN(RedisReply reply, redis_.Command({"HSCAN", stored_key_, cursor, "COUNT",
                                                       std::to_string(kExpireBatch)}));
    if (reply.elements.size() != 2) return UnavailableError("redis: unexpected HSCAN reply");
    const std::vector<RedisReply>& pairs = reply.elements[1].elements;
    CountedPage entries;
    // The bound i + 1 skips a trailing token that has no value.
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      // "<size> <upload time>"
      const std::string& entry = pairs[i + 1].text;
      const size_t space = entry.find(' ');
      int64_t created = 0;
      if (space != std::string::npos) {
        // An entry without a space, or with text after it that strtoll cannot read, gives a
        // created time of 0.
        created = std::strtoll(entry.c_str() + space + 1, nullptr, 10);
      }
      entries.emplace_back(pairs[i].text, created);
    }
    if (!entries.empty()) page(entries);
    cursor = reply.elements[0].text;
  } while (cursor != "0");
  return Status::Ok();
}

// SET NX PX lets at most one instance per interval see true; the key is never deleted, so the next
// run is due only after it expires. For example 3600 s becomes PX 3600000.
Result<bool> RedisQuota::ReconcileDue(std::chrono::seconds interval) {
  ASSIGN_OR_RETURN(RedisReply reply,
                   redis_.Command({"SET", reconciled_key_, holder_, "NX", "PX",
                                   std::to_string(std::chrono::milliseconds(interval).count())}));
  return reply.type == RedisReply::Type::kStatus;  // "OK"; nil while the last one's lease runs
}

}  // namespace velmorin::server

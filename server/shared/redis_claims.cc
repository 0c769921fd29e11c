#include "server/shared/redis_claims.h"

#include <algorithm>
#include <vector>

#include "server/common/request_log.h"

namespace velmorin::server {

namespace {

// KEYS[1] the claim, KEYS[2] the consumed mark; ARGV[1] the holder's
// value, ARGV[2] the lease in ms. -1: consumed, 0: held by another, 1: ok.
constexpr const char* kAcquire =
    "if redis.call('EXISTS', KEYS[2]) == 1 then return -1 end "
    "if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 1 end "
    "return 0";
// KEYS the claims; ARGV[1] the lease in ms, ARGV[1 + i] the value of
// KEYS[i]. Answers the positions of the claims no longer held.
constexpr const char* kRenew =
    "local lost = {} "
    "for i, key in ipairs(KEYS) do "
    "if redis.call('GET', key) == ARGV[i + 1] then redis.call('PEXPIRE', key, ARGV[1]) "
    "else lost[#lost + 1] = i end end "
    "return lost";
// Claims renewed with one round trip.
constexpr size_t kRenewBatch = 256;
// How often renewals are tried again after one failed.
constexpr std::chrono::milliseconds kRenewRetry{1000};
// KEYS[1] the claim; ARGV[1] the holder's value.
constexpr const char* kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return redis.call('DEL', KEYS[1]) end return 0";

}  // namespace

class RedisClaims::Lease : public ClaimLease {
 public:
  Lease(RedisClaims& claims, uint64_t id) : claims_(claims), id_(id) {}
  ~Lease() override { claims_.Release(id_); }

 private:
  RedisClaims& claims_;
  const uint64_t id_;
};

RedisClaims::RedisClaims(RedisClient& redis, std::string prefix, std::string holder,
                         std::chrono::milliseconds lease)
    : redis_(redis), prefix_(std::move(prefix)), holder_(std::move(holder)), lease_(lease) {
  renewer_ = std::make_unique<PeriodicTask>(
      std::max(std::min(lease_ / 3, kRenewRetry), std::chrono::milliseconds(10)),
      [this] { RenewAll(); });
}

RedisClaims::~RedisClaims() { renewer_.reset(); }

Result<std::unique_ptr<ClaimLease>> RedisClaims::Acquire(const std::string& token) {
  const uint64_t id = next_id_.fetch_add(1);
  Held held{prefix_ + "claim:" + token, holder_ + ":" + std::to_string(id)};
  ASSIGN_OR_RETURN(RedisReply reply,
                   redis_.Eval(kAcquire, {held.key, prefix_ + "consumed:" + token},
                               {held.value, std::to_string(lease_.count())}));
  if (reply.integer < 0) return NotFoundError("transfer was delivered");
  if (reply.integer == 0) return NotFoundError("transfer is being downloaded");
  {
    std::lock_guard lock(mutex_);
    held_.emplace(id, std::move(held));
  }
  return std::unique_ptr<ClaimLease>(new Lease(*this, id));
}

Status RedisClaims::MarkConsumed(const std::string& token, int64_t ttl_seconds) {
  ASSIGN_OR_RETURN(RedisReply reply,
                   redis_.Command({"SET", prefix_ + "consumed:" + token, "1", "PX",
                                   std::to_string(std::max<int64_t>(ttl_seconds, 1) * 1000)}));
  (void)reply;
  return Status::Ok();
}

void RedisClaims::Release(uint64_t id) {
  Held held;
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return;
    held = std::move(it->second);
    held_.erase(it);
  }
  Result<RedisReply> reply = redis_.Eval(kRelease, {held.key}, {held.value});
  if (!reply.ok()) {
    WriteLogLine("velmorin-server: claim not released, it runs out after its lease: " +
                 reply.status().message());
  }
}

void RedisClaims::RenewAll() {
  // Every third of the lease; after a failure every second, so that an
  // outage of Redis shorter than the lease (less a retry) loses no claim.
  const auto now = std::chrono::steady_clock::now();
  if (!renew_failed_ && now - last_renewal_ < lease_ / 3) return;
  std::vector<std::pair<uint64_t, Held>> held;
  {
    std::lock_guard lock(mutex_);
    held.assign(held_.begin(), held_.end());
  }
  bool failed = false;
  for (size_t from = 0; from < held.size(); from += kRenewBatch) {
    const size_t to = std::min(held.size(), from + kRenewBatch);
    std::vector<std::string> keys;
    std::vector<std::string> args = {std::to_string(lease_.count())};
    for (size_t i = from; i < to; ++i) {
      keys.push_back(held[i].second.key);
      args.push_back(held[i].second.value);
    }
    Result<RedisReply> reply = redis_.Eval(kRenew, keys, args);
    if (!reply.ok()) {
      WriteLogLine("velmorin-server: claims not renewed: " + reply.status().message());
      failed = true;
      break;
    }
    for (const RedisReply& lost : reply->elements) {
      const size_t at = from + static_cast<size_t>(lost.integer) - 1;
      if (lost.integer < 1 || at >= to) continue;
      std::lock_guard lock(mutex_);
      // Released meanwhile is no loss.
      if (held_.count(held[at].first) != 0) {
        WriteLogLine(
            "velmorin-server: a download's claim ran out before it ended; the object store "
            "decides which download may end");
      }
    }
  }
  renew_failed_ = failed;
  if (!failed) last_renewal_ = now;
}

}  // namespace velmorin::server

/*
 * Gives exclusive, time-limited claims on transfer tokens through Redis, so that one download of a
 * token runs at a time across instances. Acquire writes a claim key with SET NX PX, holding this
 * holder's name plus a per-claim id, and records it in held_. A periodic task renews every held
 * key with a script that extends the lease only while the key still holds that value. Destroying
 * the returned Lease calls Release, which drops the entry and deletes the key with a
 * compare-and-delete script, so a key that has since passed to another claimant is left alone.
 */
#include "server/redis_claims.h"

#include <vector>

#include "server/request_log.h"

namespace velmorin::server {

namespace {

// KEYS[1] the claim; ARGV[1] the holder's value, ARGV[2] the lease in ms.
constexpr const char* kRenew =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end return 0";
// KEYS[1] the claim; ARGV[1] the holder's value.
constexpr const char* kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then "
    "return redis.call('DEL', KEYS[1]) end return 0";

}  // namespace

class RedisClaims::Lease : public ClaimLease {
 public:
  Lease(RedisClaims& claims, uint64_t id) : claims_(claims), id_(id) {}
  // Each Lease refers back to its RedisClaims, so the claims object must outlive every lease it
  // has handed out.
  ~Lease() override { claims_.Release(id_); }

 private:
  RedisClaims& claims_;
  const uint64_t id_;
};

RedisClaims::RedisClaims(RedisClient& redis, std::string prefix, std::string holder,
                         std::chrono::milliseconds lease)
    : redis_(redis), prefix_(std::move(prefix)), holder_(std::move(holder)), lease_(lease) {
  // Renewal runs three times per lease, with a floor of 10 ms. For example, a 30000 ms lease is
  // renewed every 10000 ms; a 20 ms lease gives 6 ms, which is raised to 10 ms.
  renewer_ = std::make_unique<PeriodicTask>(std::max(lease_ / 3, std::chrono::milliseconds(10)),
                                            [this] { RenewAll(); });
}

// Resetting the renewer first stops the task that calls RenewAll on this object before held_ and
// the mutex are destroyed.
RedisClaims::~RedisClaims() { renewer_.reset(); }

Result<std::unique_ptr<ClaimLease>> RedisClaims::Acquire(const std::string& token) {
  // The id makes every claim's value unique, even for the same holder. Releasing or renewing an
  // old claim therefore never touches a newer claim of the same token.
  const uint64_t id = next_id_.fetch_add(1);
  Held held{prefix_ + "claim:" + token, holder_ + ":" + std::to_string(id)};
  ASSIGN_OR_RETURN(RedisReply reply, redis_.Command({"SET", held.key, held.value, "NX", "PX",
                                                     std::to_string(lease_.count())}));
  // A nil reply means SET NX found the key present, so another claim holds the token.
  if (reply.type == RedisReply::Type::kNil) return NotFoundError("transfer is being downloaded");
  {
    std::lock_guard lock(mutex_);
    // The claim is recorded before the lease is returned, so the next renewal already covers it.
    held_.emplace(id, std::move(held));
  }
  return std::unique_ptr<ClaimLease>(new Lease(*this, id));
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
  // The Redis call is made after the mutex is released, so slow replies do not block Acquire or
  // RenewAll.
  Result<RedisReply> reply = redis_.Eval(kRelease, {held.key}, {held.value});
  if (!reply.ok()) {
    WriteLogLine("velmorin-server: claim not released, it runs out after its lease: " +
                 reply.status().message());
  }
}

void RedisClaims::RenewAll() {
  std::vector<std::pair<uint64_t, Held>> held;
  {
    std::lock_guard lock(mutex_);
    // RenewAll works on a snapshot so the Redis calls run without the mutex. A claim released
    // after the copy is still sent once, and the script answers 0 for it.
    held.assign(held_.begin(), held_.end());
  }
  for (const auto& [id, claim] : held) {
    Result<RedisReply> reply =
        redis_.Eval(kRenew, {claim.key}, {claim.value, std::to_string(lease_.count())});
    if (!reply.ok()) {
      WriteLogLine("velmorin-server: claim not renewed: " + reply.status().message());
      continue;
    }
    // A reply of 0 means the key is gone or holds another value. This is only logged when the
    // claim is still held here.
    if (reply->integer == 0) {
      std::lock_guard lock(mutex_);
      // Released meanwhile is no loss.
      if (held_.count(id) != 0) {
        WriteLogLine(
            "velmorin-server: a download's claim ran out before it ended; another instance may "
            "serve the transfer too");
      }
    }
  }
}

}  // namespace velmorin::server

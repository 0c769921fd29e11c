/*
 * Keeps per-address counts in fixed windows: Admit and RecordMiss both go through CurrentLocked,
 * which starts a fresh window when needed, and Prune drops addresses whose window has ended.
 */
#include "server/shared/rate_limiter.h"

#include <algorithm>

namespace velmorin::server {

RateLimiter::Counts& RateLimiter::CurrentLocked(const std::string& address, int64_t now) {
  Counts& counts = counts_[address];
  // A new window starts once the old one has run its length or the clock has gone back; with a
  // 300-second window starting at 1000, a request at 1300 starts a new one.
  if (now - counts.window_start >= limits_.window_seconds || now < counts.window_start) {
    counts = Counts{now, 0, 0, 0};
  }
  return counts;
}

int64_t RateLimiter::Admit(const std::string& address, RequestKind kind) {
  int64_t now = clock_.NowSeconds();
  std::lock_guard lock(mutex_);
  Counts& counts = CurrentLocked(address, now);
  bool refused;
  if (kind == RequestKind::kUpload) {
    refused = limits_.uploads > 0 && counts.uploads >= limits_.uploads;
    if (!refused) ++counts.uploads;
  } else {
    refused = (limits_.downloads > 0 && counts.downloads >= limits_.downloads) ||
              (limits_.misses > 0 && counts.misses >= limits_.misses);
    if (!refused) ++counts.downloads;
  }
  if (!refused) return 0;
  // Seconds left in the window: started at 1000, 300 long, refused at 1250 answers 50.
  return std::max<int64_t>(1, counts.window_start + limits_.window_seconds - now);
}

void RateLimiter::RecordMiss(const std::string& address) {
  int64_t now = clock_.NowSeconds();
  std::lock_guard lock(mutex_);
  ++CurrentLocked(address, now).misses;
}

void RateLimiter::Prune() {
  int64_t now = clock_.NowSeconds();
  std::lock_guard lock(mutex_);
  std::erase_if(counts_, [&](const auto& entry) {
    return now - entry.second.window_start >= limits_.window_seconds;
  });
}

}  // namespace velmorin::server

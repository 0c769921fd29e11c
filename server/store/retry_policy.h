// RetryPolicy: when a failed call to a dependency is tried again, and after
// how long: exponential backoff with jitter, within a deadline that the
// caller sets for the whole call.
// Thread-safety: a RetryPolicy is immutable; a RetryBudget belongs to one
// call on one thread.
#pragma once

#include <chrono>

namespace velmorin::server {

struct RetryPolicy {
  std::chrono::milliseconds first_pause{100};
  std::chrono::milliseconds max_pause{2000};

  // The pause before retry number `retry` (1 for the first): half of the
  // backoff step, plus the other half scaled by `random` (in [0, 1)), so
  // that instances that failed together do not retry together.
  std::chrono::milliseconds Pause(int retry, double random) const;
};

// The attempts of one call: Next() waits for the next attempt, or answers
// false when that would start after the deadline.
class RetryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  RetryBudget(std::chrono::milliseconds total, RetryPolicy policy = {})
      : policy_(policy), deadline_(Clock::now() + total) {}

  // Sleeps for the next pause; false (without sleeping) when the pause
  // would end past the deadline.
  bool Next();
  // Time left before the deadline (zero once it has passed).
  std::chrono::milliseconds Left() const;
  int retries() const { return retries_; }

 private:
  const RetryPolicy policy_;
  const Clock::time_point deadline_;
  int retries_ = 0;
};

}  // namespace velmorin::server

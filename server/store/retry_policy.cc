/*
 * Computes jittered exponential backoff pauses and spends them against one call's deadline.
 * RetryBudget::Next asks Pause for the retry it would start.
 */
#include "server/store/retry_policy.h"

#include <algorithm>
#include <random>
#include <thread>

namespace velmorin::server {

std::chrono::milliseconds RetryPolicy::Pause(int retry, double random) const {
  // Capping the shift at 20 keeps first_pause times 2^20 inside int64. For example, retry 3 with a
  // 100 ms first pause gives a 400 ms step and a pause between 200 and 400 ms.
  const int doublings = std::clamp(retry - 1, 0, 20);
  const int64_t step =
      std::min<int64_t>(max_pause.count(), first_pause.count() * (int64_t{1} << doublings));
  random = std::clamp(random, 0.0, 1.0);
  return std::chrono::milliseconds(step / 2 + static_cast<int64_t>(random * (step - step / 2)));
}

bool RetryBudget::Next() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const double random = std::uniform_real_distribution<double>(0.0, 1.0)(generator);
  const std::chrono::milliseconds pause = policy_.Pause(retries_ + 1, random);
  // Refuses before sleeping, so retries_ counts only the pauses taken, and a refused attempt costs
  // no time.
  if (Clock::now() + pause >= deadline_) return false;
  ++retries_;
  std::this_thread::sleep_for(pause);
  return true;
}

std::chrono::milliseconds RetryBudget::Left() const {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
}

}  // namespace velmorin::server

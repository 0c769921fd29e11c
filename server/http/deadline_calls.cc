/*
 * Runs each call's work on the pool while a timer thread keeps its deadline in a time-ordered
 * multimap. Whichever of the pool task, the timer or Stop first sets the call's settled flag runs
 * its settle function. Locks nest only as a call's lock, then mutex_.
 */
#include "server/http/deadline_calls.h"

#include <utility>
#include <vector>

namespace velmorin::server {

DeadlineCalls::DeadlineCalls(int threads) : pool_(threads) {
  timer_ = std::thread([this] { RunTimer(); });
}

DeadlineCalls::~DeadlineCalls() {
  Stop();
  timer_.join();
  // By now Stop has settled every call, so a pool task that starts from here on returns before its
  // work.
  pool_.Drain();
}

bool DeadlineCalls::Settle(const std::shared_ptr<Call>& call, bool in_time) {
  std::function<void(bool)> settle;
  {
    std::lock_guard lock(call->mutex);
    // The loser of the race (the timer after an in-time finish, or the pool task after the
    // deadline) returns here, so settle runs once.
    if (call->settled) return false;
    call->settled = true;
    settle = std::move(call->settle);
    // Counted before the call's lock is let go, so that Stop, which
    // takes every pending call's lock, knows of it.
    std::lock_guard counting(mutex_);
    ++settling_;
  }
  settle(in_time);
  // Drops what settle captured before settling_ falls, so none of it outlives Stop's wait.
  settle = nullptr;
  {
    std::lock_guard lock(mutex_);
    --settling_;
  }
  settled_.notify_all();
  return true;
}

void DeadlineCalls::Run(std::function<void()> work, std::function<void(bool)> settle,
                        std::chrono::milliseconds deadline) {
  auto call = std::make_shared<Call>();
  call->settle = std::move(settle);
  bool stopped;
  {
    std::lock_guard lock(mutex_);
    stopped = stopped_;
    // A call stays in deadlines_ even after it finishes in time, until the timer pops it and finds
    // it settled.
    if (!stopped) deadlines_.emplace(std::chrono::steady_clock::now() + deadline, call);
  }
  if (stopped) {
    Settle(call, false);
    return;
  }
  wake_.notify_one();
  pool_.Post([this, call, work = std::move(work)] {
    {
      std::lock_guard lock(call->mutex);
      if (call->settled) return;  // too late to start
    }
    work();
    Settle(call, true);
  });
}

void DeadlineCalls::Stop() {
  std::vector<std::shared_ptr<Call>> pending;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [when, call] : deadlines_) pending.push_back(std::move(call));
    deadlines_.clear();
  }
  wake_.notify_all();
  for (const auto& call : pending) Settle(call, false);
  // Settlements that won the race against this one have run too.
  std::unique_lock lock(mutex_);
  settled_.wait(lock, [this] { return settling_ == 0; });
}

void DeadlineCalls::RunTimer() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    if (deadlines_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto next = deadlines_.begin()->first;
    if (std::chrono::steady_clock::now() < next) {
      wake_.wait_until(lock, next);
      continue;
    }
    std::shared_ptr<Call> call = std::move(deadlines_.begin()->second);
    deadlines_.erase(deadlines_.begin());
    lock.unlock();
    // Runs with mutex_ released, since Settle takes the call's lock and then mutex_; holding
    // mutex_ here would reverse that order.
    Settle(call, false);
    lock.lock();
  }
}

}  // namespace velmorin::server

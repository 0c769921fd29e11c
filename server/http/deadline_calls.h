// DeadlineCalls: runs calls that may wait on another service (Redis, the
// object store) on a pool of threads of their own, each with a deadline, so
// that the network threads never wait for them.
//
// Run(work, settle, deadline): `work` runs on a pool thread; `settle` runs
// exactly once, with true on the pool thread right after `work` when it
// finished in time, or with false at the deadline (on the timer thread)
// when it did not. Whatever `work` produces is handed over only through
// `settle(true)`: a late `work` still finishes, and whatever it holds is
// released on the pool thread, where waiting is allowed. A call still
// queued when its deadline passes is not run at all.
// Stop() settles every pending call with false at once; later calls are
// settled with false at once, without running.
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "server/common/work_pool.h"

namespace velmorin::server {

class DeadlineCalls {
 public:
  explicit DeadlineCalls(int threads);
  // Stops, then waits for the calls that are running.
  ~DeadlineCalls();
  DeadlineCalls(const DeadlineCalls&) = delete;
  DeadlineCalls& operator=(const DeadlineCalls&) = delete;

  // Neither function may throw.
  void Run(std::function<void()> work, std::function<void(bool in_time)> settle,
           std::chrono::milliseconds deadline);
  // Runs `job` on the pool without a deadline: for letting go of something
  // whose release may wait on a service.
  void Post(std::function<void()> job) { pool_.Post(std::move(job)); }
  void Stop();

 private:
  struct Call {
    std::mutex mutex;
    bool settled = false;  // guarded by mutex
    std::function<void(bool)> settle;
  };
  // Settles `call` unless it already is; answers whether this did.
  bool Settle(const std::shared_ptr<Call>& call, bool in_time);
  void RunTimer();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  bool stopped_ = false;  // guarded by mutex_
  int settling_ = 0;      // settle functions running; guarded by mutex_
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Call>>
      deadlines_;  // guarded by mutex_
  std::thread timer_;
  WorkPool pool_;  // last: its threads finish before the rest goes away
};

}  // namespace velmorin::server

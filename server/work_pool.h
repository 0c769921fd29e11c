// WorkPool: a few threads that run blocking jobs (fsync, rename) so that the
// network threads never wait for the disk.
// Thread-safety: Post and Drain may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmorin::server {

class WorkPool {
 public:
  explicit WorkPool(int threads);
  // Runs the jobs already posted, then stops.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`; it runs on one of the pool's threads. A job must not throw.
  void Post(std::function<void()> job);
  // Waits until every job posted so far has finished.
  void Drain();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;  // guarded by mutex_
  int running_ = 0;                         // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace velmorin::server

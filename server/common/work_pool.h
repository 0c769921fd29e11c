// WorkPool: a few threads that run blocking jobs (fsync, rename) so that the
// network threads never wait for the disk.
// Thread-safety: Post, Drain and backlog may be called from any thread.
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
  // With `background`, the threads run at the lowest scheduling priority:
  // for work that may wait until the machine is idle.
  explicit WorkPool(int threads, bool background = false);
  // Runs the jobs already posted, then stops.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`; it runs on one of the pool's threads. A job must not throw.
  void Post(std::function<void()> job);
  // Waits until every job posted so far has finished.
  void Drain();
  // Jobs posted and not yet finished.
  size_t backlog();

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

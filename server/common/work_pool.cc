/*
 * A fixed set of threads takes jobs from one mutex-guarded queue in posting order; running_ counts
 * jobs in progress so Drain and backlog include them, and the destructor sets stopping_, wakes
 * every thread and joins them.
 */
#include "server/common/work_pool.h"

#include <sys/resource.h>
#include <unistd.h>

namespace velmorin::server {

WorkPool::WorkPool(int threads, bool background) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, background] {
      // Linux gives every thread a nice value of its own.
      if (background) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      Run();
    });
  }
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkPool::Drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

size_t WorkPool::backlog() {
  std::lock_guard lock(mutex_);
  return jobs_.size() + static_cast<size_t>(running_);
}

void WorkPool::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // While stopping, threads keep taking jobs until the queue is empty, which is how the
    // destructor runs jobs already posted.
    if (jobs_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    // The lock is released while the job runs so Post, Drain and other threads are not blocked by
    // it.
    lock.unlock();
    job();
    lock.lock();
    --running_;
    // Only the thread that leaves the pool fully idle wakes Drain's waiters.
    if (jobs_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace velmorin::server

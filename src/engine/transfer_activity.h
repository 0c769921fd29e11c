// TransferActivity: how many transfers are still running, so that the
// program's exit can wait, for a bounded time, until a cancelled transfer
// has removed its temporary files.
//
// A transfer enters before it registers its cancel function and leaves
// after everything it made is gone, so "idle" means no transfer's
// temporary file is left behind by a running transfer.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmorin {

class TransferActivity {
 public:
  // One running transfer, from construction to destruction.
  class Scope {
   public:
    explicit Scope(TransferActivity& activity);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TransferActivity& activity_;
  };

  // Waits until no transfer runs, at most `limit`. Answers whether none
  // runs.
  bool WaitUntilIdle(std::chrono::milliseconds limit);

  // The number of running transfers now.
  int running();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;  // guarded by mutex_
};

}  // namespace velmorin

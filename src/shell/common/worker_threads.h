// WorkerThreads: the threads a shell starts for its own callbacks (the
// start-up hook, file-drop callbacks), joined together when its window loop
// has ended.
// Thread-safety: Spawn from any thread; JoinAll from the thread that owns
// the object, also while other threads still spawn.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmorin {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { JoinAll(); }

  // Runs `fn` on a new thread; an exception it throws ends only that thread
  // (with one line on stderr).
  void Spawn(std::function<void()> fn);

  // Joins every thread spawned so far, and those they spawn meanwhile.
  void JoinAll();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace velmorin

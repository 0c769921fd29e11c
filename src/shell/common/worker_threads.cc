/*
 * Keeps spawned threads in a mutex-guarded list; JoinAll swaps the list out and joins it,
 * repeating until empty, so threads started by running workers are joined too.
 */
#include "shell/common/worker_threads.h"

#include <cstdio>
#include <utility>

namespace velmorin {

void WorkerThreads::Spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      std::fprintf(stderr, "a shell worker failed\n");
    }
  });
}

void WorkerThreads::JoinAll() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (std::thread& t : threads) t.join();
  }
}

}  // namespace velmorin

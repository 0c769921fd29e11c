#include "shell/gtk/main_thread.h"

#include <glib.h>

#include <cstdio>
#include <exception>

namespace velmorin {

struct MainThread::Task {
  MainThread* owner;
  std::function<void()> fn;
};

bool MainThread::Post(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  ++queued_;
  g_idle_add_full(G_PRIORITY_DEFAULT, &MainThread::Run, new Task{this, std::move(fn)},
                  &MainThread::Destroy);
  return true;
}

int MainThread::Run(void* data) {
  auto* task = static_cast<Task*>(data);
  try {
    task->fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "main loop task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "main loop task failed\n");
  }
  return G_SOURCE_REMOVE;
}

void MainThread::Destroy(void* data) {
  auto* task = static_cast<Task*>(data);
  MainThread* owner = task->owner;
  delete task;
  std::lock_guard<std::mutex> lock(owner->mu_);
  --owner->queued_;
}

void MainThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  // Run what is still queued. Other sources of the default context run as
  // well; the loop ends once every task has run and been destroyed.
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (queued_ == 0) break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
}

bool MainThread::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

}  // namespace velmorin

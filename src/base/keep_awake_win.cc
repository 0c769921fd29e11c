#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/keep_awake.h"

namespace velmorin {

namespace {

std::atomic<ExecutionStateSetter> test_setter{nullptr};

void Apply(EXECUTION_STATE flags) {
  if (ExecutionStateSetter setter = test_setter.load()) {
    setter(flags);
  } else {
    SetThreadExecutionState(flags);
  }
}

// The holder: one thread for the life of the process that applies the last
// request. Never destroyed, so that no static destructor races it at exit.
struct Holder {
  std::mutex mutex;
  std::condition_variable changed;
  bool wanted = false;  // guarded by mutex

  void Run() {
    bool applied = false;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return wanted != applied; });
      applied = wanted;
      Apply(applied ? ES_CONTINUOUS | ES_SYSTEM_REQUIRED : ES_CONTINUOUS);
    }
  }
};

Holder* StartHolder() {
  auto* holder = new Holder();
  try {
    std::thread([holder] { holder->Run(); }).detach();
  } catch (...) {
    return nullptr;  // no thread to be had: the system may sleep
  }
  return holder;
}

}  // namespace

void RequestKeepAwake(bool on) {
  static Holder* const holder = StartHolder();
  if (holder == nullptr) return;
  std::lock_guard<std::mutex> lock(holder->mutex);
  holder->wanted = on;
  holder->changed.notify_one();
}

void SetExecutionStateSetterForTest(ExecutionStateSetter setter) { test_setter.store(setter); }

}  // namespace velmorin

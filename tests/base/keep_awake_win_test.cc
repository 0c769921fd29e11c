// The keep-awake request on Windows: SetThreadExecutionState ties it to the
// calling thread, so it must be made and withdrawn by one thread that
// outlives the workers asking for it.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/keep_awake.h"

namespace velmorin {
namespace {

struct Call {
  unsigned long flags;
  DWORD thread;
};

std::mutex calls_mutex;
std::condition_variable calls_changed;
std::vector<Call> calls;  // guarded by calls_mutex

unsigned long Record(unsigned long flags) {
  std::lock_guard<std::mutex> lock(calls_mutex);
  calls.push_back({flags, GetCurrentThreadId()});
  calls_changed.notify_all();
  return ES_CONTINUOUS;
}

// The calls once there are `count` of them (fewer when 5 s passed first).
std::vector<Call> WaitForCalls(size_t count) {
  std::unique_lock<std::mutex> lock(calls_mutex);
  calls_changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= count; });
  return calls;
}

TEST(KeepAwakeWinTest, WorkersRequestAndReleaseThroughOneLastingThread) {
  SetExecutionStateSetterForTest(&Record);
  DWORD first_worker = 0, second_worker = 0;
  // A worker asks and ends; another withdraws the request later.
  std::thread([&] {
    first_worker = GetCurrentThreadId();
    RequestKeepAwake(true);
  }).join();
  std::vector<Call> seen = WaitForCalls(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].flags, static_cast<unsigned long>(ES_CONTINUOUS | ES_SYSTEM_REQUIRED));

  std::thread([&] {
    second_worker = GetCurrentThreadId();
    RequestKeepAwake(false);
  }).join();
  seen = WaitForCalls(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].flags, static_cast<unsigned long>(ES_CONTINUOUS));  // released

  // Both on the holder, which neither worker was.
  EXPECT_EQ(seen[0].thread, seen[1].thread);
  EXPECT_NE(seen[0].thread, first_worker);
  EXPECT_NE(seen[0].thread, second_worker);
  EXPECT_NE(seen[0].thread, GetCurrentThreadId());

  // A request again (another transfer) goes to the same thread.
  RequestKeepAwake(true);
  seen = WaitForCalls(3);
  RequestKeepAwake(false);
  seen = WaitForCalls(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].thread, seen[0].thread);
  EXPECT_EQ(seen[3].flags, static_cast<unsigned long>(ES_CONTINUOUS));
  SetExecutionStateSetterForTest(nullptr);
}

}  // namespace
}  // namespace velmorin

#include "server/http/deadline_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace velmorin::server {
namespace {

using namespace std::chrono_literals;

// Settled once: in time, late at the deadline (work still running), or at
// Stop; what a late call holds is let go on the pool, after the work.
TEST(DeadlineCallsTest, SettlesEachCallOnceInTimeOrAtItsDeadline) {
  DeadlineCalls calls(2);
  std::promise<bool> quick;
  calls.Run([] {}, [&](bool in_time) { quick.set_value(in_time); }, 5s);
  EXPECT_TRUE(quick.get_future().get());

  std::promise<bool> slow;
  std::promise<void> release;
  std::atomic<int> settled{0};
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  const auto start = std::chrono::steady_clock::now();
  calls.Run([held = std::move(held), gate = release.get_future().share()] { gate.wait(); },
            [&](bool in_time) {
              ++settled;
              slow.set_value(in_time);
            },
            100ms);
  EXPECT_FALSE(slow.get_future().get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(watch.expired());  // the late work still runs and holds it
  release.set_value();
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(settled.load(), 1);
}

TEST(DeadlineCallsTest, QueuedCallsTimeOutBehindStalledOnesAndStopSettlesTheRest) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> late{0};
  std::atomic<bool> queued_ran{false};
  {
    DeadlineCalls calls(1);
    calls.Run([gate] { gate.wait(); }, [&](bool in_time) { late += in_time ? 0 : 1; }, 50ms);
    // Behind the stalled call on the only thread: answered at its deadline,
    // and never run.
    std::promise<bool> queued;
    calls.Run([&] { queued_ran = true; }, [&](bool in_time) { queued.set_value(in_time); }, 50ms);
    EXPECT_FALSE(queued.get_future().get());

    std::promise<bool> pending;
    calls.Run([] {}, [&](bool in_time) { pending.set_value(in_time); }, 1h);
    calls.Stop();
    EXPECT_FALSE(pending.get_future().get());
    std::promise<bool> after;
    calls.Run([] {}, [&](bool in_time) { after.set_value(in_time); }, 1h);
    EXPECT_FALSE(after.get_future().get());
    release.set_value();
  }  // the pool has run what it had
  EXPECT_EQ(late.load(), 1);
  EXPECT_FALSE(queued_ran.load());
}

}  // namespace
}  // namespace velmorin::server

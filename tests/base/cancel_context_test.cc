#include "base/cancel_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velmorin {
namespace {

TEST(CancelContextTest, CancellingParentCancelsChildrenNotTheOtherWay) {
  auto root = CancelContext::Root();
  auto child = CancelContext::ChildOf(root);
  auto grandchild = CancelContext::ChildOf(child);
  auto sibling = CancelContext::ChildOf(root);

  child->Cancel();
  EXPECT_TRUE(child->IsCancelled());
  EXPECT_TRUE(grandchild->IsCancelled());
  EXPECT_FALSE(root->IsCancelled());
  EXPECT_FALSE(sibling->IsCancelled());
  EXPECT_TRUE(grandchild->Err().SameAs(CancelContext::ContextCancelled()));
  EXPECT_TRUE(sibling->Err().ok());

  root->Cancel();
  EXPECT_TRUE(sibling->IsCancelled());
}

TEST(CancelContextTest, OnCancelRunsOnceAndImmediatelyWhenAlreadyCancelled) {
  auto ctx = CancelContext::Root();
  int calls = 0;
  auto reg = ctx->OnCancel([&] { ++calls; });
  auto cancel = ctx->CancelFunc();
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  int late = 0;
  auto reg2 = ctx->OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelContextTest, CancelFromAnotherThreadWakesWaiter) {
  auto parent = CancelContext::Root();
  auto ctx = CancelContext::ChildOf(parent);
  std::atomic<bool> woke{false};
  auto reg = ctx->OnCancel([&] { woke = true; });
  std::thread t([&] { parent->Cancel(); });
  t.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(ctx->IsCancelled());
}

TEST(CancelContextTest, ChildOutlivesReleasedParentHandle) {
  std::shared_ptr<CancelContext> child;
  {
    auto parent = CancelContext::Root();
    child = CancelContext::ChildOf(parent);
  }
  EXPECT_FALSE(child->IsCancelled());
  child->Cancel();
  EXPECT_TRUE(child->IsCancelled());
}

// A registration dropped on one thread while its callback runs on the
// cancelling thread waits for the callback, and is woken when it ends; in
// many rounds, since a missed wake-up shows only now and then.
TEST(CancelContextTest, DroppingARegistrationWaitsForItsRunningCallback) {
  for (int round = 0; round < 200; ++round) {
    auto ctx = CancelContext::Root();
    std::atomic<bool> started{false};
    std::atomic<bool> dropping{false};
    std::atomic<bool> finished{false};
    auto reg = ctx->OnCancel([&] {
      started = true;
      while (!dropping) std::this_thread::yield();
      // Long enough for the other thread to be waiting, as a rule.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
      finished = true;
    });
    std::thread canceller([&] { ctx->Cancel(); });
    while (!started) std::this_thread::yield();
    dropping = true;
    reg.reset();
    ASSERT_TRUE(finished.load()) << "round " << round;
    canceller.join();
  }
}

}  // namespace
}  // namespace velmorin

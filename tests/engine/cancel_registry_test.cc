// The cancel registry: one slot, used from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel_context.h"
#include "engine/app.h"
#include "tests/support/fake_shell.h"

namespace velmorin {
namespace {

class CancelRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.startup(&shell_); }

  FakeShell shell_;
  App app_;
};

// A transfer as the pipelines run one: register, work until cancelled,
// clear on the way out, and tell a cancellation from success by asking the
// context.
std::string RunTransfer(App& app, std::promise<void>& registered) {
  CancelContextPtr ctx = CancelContext::ChildOf(app.rootContext());
  app.setCancelFunc(ctx->CancelFunc());
  registered.set_value();
  std::mutex m;
  std::condition_variable cv;
  auto wake = ctx->OnCancel([&] {
    std::lock_guard<std::mutex> lock(m);
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return ctx->IsCancelled(); });
  }
  app.clearCancelFunc();
  return ctx->IsCancelled() ? "cancelled" : "finished";
}

TEST_F(CancelRegistryTest, CancelFromAnotherThreadStopsTheTransferOnce) {
  EXPECT_FALSE(app_.IsTransferActive());
  std::promise<void> registered;
  auto transfer = std::async(std::launch::async, [&] { return RunTransfer(app_, registered); });
  registered.get_future().wait();
  EXPECT_TRUE(app_.IsTransferActive());

  bool first = std::async(std::launch::async, [&] { return app_.CancelTransfer(); }).get();
  EXPECT_TRUE(first);
  EXPECT_FALSE(app_.IsTransferActive());  // already empty while the transfer winds down
  EXPECT_FALSE(app_.CancelTransfer());
  EXPECT_EQ(transfer.get(), "cancelled");
  EXPECT_FALSE(app_.IsTransferActive());
  EXPECT_FALSE(app_.rootContext()->IsCancelled());
}

TEST_F(CancelRegistryTest, RegisteringReplacesWithoutInvokingAndClearingDoesNotInvoke) {
  int first = 0, second = 0;
  app_.setCancelFunc([&] { ++first; });
  app_.setCancelFunc([&] { ++second; });
  EXPECT_TRUE(app_.CancelTransfer());
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  app_.setCancelFunc([&] { ++first; });
  app_.clearCancelFunc();
  EXPECT_FALSE(app_.IsTransferActive());
  EXPECT_FALSE(app_.CancelTransfer());
  EXPECT_EQ(first, 0);

  app_.clearCancelFunc();  // clearing an empty slot is harmless
  EXPECT_FALSE(app_.IsTransferActive());
}

TEST_F(CancelRegistryTest, KeepsTheSessionAwakeOnlyWhileTheSlotHoldsAFunction) {
  app_.setCancelFunc([] {});
  app_.setCancelFunc([] {});  // still holding: no second request
  app_.clearCancelFunc();
  app_.clearCancelFunc();  // still empty
  app_.setCancelFunc([] {});
  EXPECT_TRUE(app_.CancelTransfer());
  EXPECT_EQ(shell_.keep_awake_calls(), (std::vector<bool>{true, false, true, false}));
}

// Many threads register, cancel, clear and ask at once. Every true answer of
// CancelTransfer must correspond to exactly one invocation, no function may
// run twice, and the shell must end up not kept awake.
TEST_F(CancelRegistryTest, ConcurrentUseInvokesEachFunctionAtMostOnce) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  std::atomic<int> invocations{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> twice{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        switch ((i + t) % 4) {
          case 0: {
            auto calls = std::make_shared<std::atomic<int>>(0);
            app_.setCancelFunc([&, calls] {
              if (calls->fetch_add(1) > 0) twice.fetch_add(1);
              invocations.fetch_add(1);
            });
            break;
          }
          case 1:
            if (app_.CancelTransfer()) cancelled.fetch_add(1);
            break;
          case 2:
            (void)app_.IsTransferActive();
            break;
          case 3:
            app_.clearCancelFunc();
            break;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  app_.clearCancelFunc();
  EXPECT_EQ(twice.load(), 0);
  EXPECT_EQ(invocations.load(), cancelled.load());
  EXPECT_GT(cancelled.load(), 0);
  std::vector<bool> awake = shell_.keep_awake_calls();
  ASSERT_FALSE(awake.empty());
  EXPECT_FALSE(awake.back());
  for (size_t i = 1; i < awake.size(); ++i) EXPECT_NE(awake[i], awake[i - 1]) << "at " << i;
}

TEST(CancelRegistryWithoutShellTest, WorksBeforeStartup) {
  App app;
  int calls = 0;
  app.setCancelFunc([&] { ++calls; });
  EXPECT_TRUE(app.IsTransferActive());
  EXPECT_TRUE(app.CancelTransfer());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(app.rootContext(), nullptr);
}

}  // namespace
}  // namespace velmorin

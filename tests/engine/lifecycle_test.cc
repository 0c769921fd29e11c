// Start-up, file drops and the close protection, with a recording shell
// that runs the App's before-close hook on every close or quit request.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel_context.h"
#include "engine/app.h"
#include "engine/transfer_activity.h"
#include "tests/support/fake_shell.h"

namespace velmorin {
namespace {

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_.SetBeforeCloseHook([this] { return app_.beforeClose(); });
    app_.startup(&shell_);
  }

  // Registers a transfer as the pipelines do; answers its context.
  CancelContextPtr StartTransfer() {
    CancelContextPtr ctx = CancelContext::ChildOf(app_.rootContext());
    app_.setCancelFunc(ctx->CancelFunc());
    return ctx;
  }

  size_t ConfirmEvents() const { return shell_.EventsNamed("confirm-close-transfer").size(); }

  FakeShell shell_;
  App app_;
};

TEST_F(LifecycleTest, ClosingWhileIdleClosesAtOnceAndEmitsNothing) {
  EXPECT_TRUE(shell_.RequestClose());
  EXPECT_TRUE(shell_.run_ended());
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(LifecycleTest, ClosingDuringATransferAsksOncePerRequestAndKeepsTheTransfer) {
  CancelContextPtr transfer = StartTransfer();
  for (size_t request = 1; request <= 3; ++request) {
    EXPECT_FALSE(shell_.RequestClose());
    EXPECT_EQ(ConfirmEvents(), request);
  }
  EXPECT_FALSE(shell_.run_ended());
  EXPECT_FALSE(transfer->IsCancelled());
  EXPECT_TRUE(app_.IsTransferActive());
  for (const FakeShell::Event& e : shell_.events()) {
    EXPECT_EQ(e.name, "confirm-close-transfer");
    EXPECT_EQ(e.args, nlohmann::ordered_json::array());
  }

  // The transfer ends on its own: the next close goes through.
  app_.clearCancelFunc();
  EXPECT_TRUE(shell_.RequestClose());
  EXPECT_EQ(ConfirmEvents(), 3u);
}

TEST_F(LifecycleTest, ConfirmQuitCancelsTheTransferAndEndsTheRun) {
  CancelContextPtr transfer = StartTransfer();
  EXPECT_FALSE(shell_.RequestClose());

  // The page calls it from a bridge worker.
  std::async(std::launch::async, [this] { app_.ConfirmQuit(); }).get();
  EXPECT_TRUE(transfer->IsCancelled());
  EXPECT_FALSE(app_.IsTransferActive());
  EXPECT_EQ(shell_.quit_calls(), 1);
  EXPECT_TRUE(shell_.run_ended());
  EXPECT_EQ(ConfirmEvents(), 1u);  // the quit itself asked nothing

  // From now on every close request closes, even with a transfer registered.
  StartTransfer();
  EXPECT_TRUE(shell_.RequestClose());
  EXPECT_EQ(ConfirmEvents(), 1u);
}

TEST_F(LifecycleTest, ConfirmQuitWithoutATransferEndsTheRun) {
  app_.ConfirmQuit();
  EXPECT_EQ(shell_.quit_calls(), 1);
  EXPECT_TRUE(shell_.run_ended());
  EXPECT_TRUE(shell_.events().empty());
}

TEST(LifecycleWithoutShellTest, BeforeCloseKeepsTheWindowForARegisteredTransferSilently) {
  App app;
  app.setCancelFunc([] {});
  EXPECT_TRUE(app.beforeClose());
  app.clearCancelFunc();
  EXPECT_FALSE(app.beforeClose());
}

TEST_F(LifecycleTest, DropsForwardTheWholeListOrNothing) {
  struct Case {
    std::vector<std::string> paths;
    size_t want_events;
  };
  const Case cases[] = {
      {{}, 0},
      {{"/home/u/one file.txt"}, 1},
      {{"/home/u/b", "/home/u/a", "/tmp/ü.zip"}, 1},
  };
  size_t expected_total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.size());
    ASSERT_TRUE(shell_.DropFiles(c.paths));
    expected_total += c.want_events;
    std::vector<FakeShell::Event> dropped = shell_.EventsNamed("file-dropped");
    ASSERT_EQ(dropped.size(), expected_total);
    if (c.want_events == 0) continue;
    // One argument: the list, in the order the shell delivered it.
    nlohmann::ordered_json want = nlohmann::ordered_json::array();
    want.push_back(c.paths);
    EXPECT_EQ(dropped.back().args, want);
  }
}

TEST(LifecycleStartupTest, StartupRegistersTheDropCallbackAndTheRootContext) {
  FakeShell shell;
  App app;
  EXPECT_FALSE(shell.DropFiles({"/x"}));  // nothing registered yet
  EXPECT_EQ(app.rootContext(), nullptr);
  app.startup(&shell);
  ASSERT_NE(app.rootContext(), nullptr);
  EXPECT_TRUE(shell.DropFiles({"/x"}));
  EXPECT_TRUE(shell.WaitForEvents("file-dropped", 1));
}

// The exit's wait for transfers: it ends as soon as the last one has ended,
// and gives up at its limit while one still runs.
TEST(TransferActivityTest, WaitEndsWithTheLastTransferOrAtItsLimit) {
  TransferActivity activity;
  EXPECT_TRUE(activity.WaitUntilIdle(std::chrono::milliseconds(0)));

  std::promise<void> entered, leave;
  std::thread transfer([&] {
    TransferActivity::Scope running(activity);
    entered.set_value();
    leave.get_future().wait();
  });
  entered.get_future().wait();
  EXPECT_EQ(activity.running(), 1);
  EXPECT_FALSE(activity.WaitUntilIdle(std::chrono::milliseconds(50)));

  auto waited = std::async(std::launch::async,
                           [&] { return activity.WaitUntilIdle(std::chrono::seconds(20)); });
  leave.set_value();
  EXPECT_TRUE(waited.get());
  EXPECT_EQ(activity.running(), 0);
  transfer.join();
}

}  // namespace
}  // namespace velmorin

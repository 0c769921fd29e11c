// The console control handler: Ctrl-C cancels, closing the console cancels
// and holds the process until the program has cleaned up.
#include "cli/interrupt_watcher_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <vector>

#include "cli/interrupt_watcher.h"
#include "tests/cli/received_signals.h"

namespace velmorin::cli {
namespace {

using std::chrono::milliseconds;

TEST(InterruptWatcherWinTest, CtrlCAndCtrlBreakAreInterruptsAndReturnAtOnce) {
  ReceivedSignals received;
  Result<std::unique_ptr<InterruptWatcher>> watcher =
      InterruptWatcher::Start([&](int s) { received.Add(s); });
  ASSERT_TRUE(watcher.ok()) << watcher.status().ToString();
  EXPECT_NE(HandleConsoleControl(CTRL_C_EVENT), 0);
  EXPECT_NE(HandleConsoleControl(CTRL_BREAK_EVENT), 0);
  EXPECT_EQ(received.Get(), (std::vector<int>{2, 2}));
  EXPECT_EQ((*watcher)->first_signal(), 2);
  watcher->reset();
  // Without a watcher the system's default applies.
  EXPECT_EQ(HandleConsoleControl(CTRL_C_EVENT), 0);
  EXPECT_EQ(received.Get().size(), 2u);
}

// Windows ends the process when the handler of a close returns: it must
// report the hang-up and then wait for the program to let the watcher go.
TEST(InterruptWatcherWinTest, ClosingTheConsoleHangsUpAndWaitsForTheCleanUp) {
  for (DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    SCOPED_TRACE(event);
    ReceivedSignals received;
    Result<std::unique_ptr<InterruptWatcher>> watcher =
        InterruptWatcher::Start([&](int s) { received.Add(s); });
    ASSERT_TRUE(watcher.ok()) << watcher.status().ToString();
    std::future<int> handled =
        std::async(std::launch::async, [event] { return HandleConsoleControl(event); });
    ASSERT_TRUE(received.WaitFor(1));
    EXPECT_EQ(received.Get(), std::vector<int>{1});
    EXPECT_EQ((*watcher)->first_signal(), 1);
    // Still held while the program cleans up.
    EXPECT_EQ(handled.wait_for(milliseconds(200)), std::future_status::timeout);
    const auto released = std::chrono::steady_clock::now();
    watcher->reset();
    ASSERT_EQ(handled.wait_for(milliseconds(2000)), std::future_status::ready);
    EXPECT_NE(handled.get(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - released, milliseconds(1000));
  }
}

}  // namespace
}  // namespace velmorin::cli

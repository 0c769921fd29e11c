#include "cli/interrupt_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "tests/cli/received_signals.h"

namespace velmorin::cli {
namespace {

using std::chrono::milliseconds;

TEST(InterruptWatcherTest, ProcessSignalsReachTheCallbackAndStoppingCallsNothing) {
  ReceivedSignals received;
  {
    Result<std::unique_ptr<InterruptWatcher>> watcher =
        InterruptWatcher::Start([&](int s) { received.Add(s); });
    ASSERT_TRUE(watcher.ok());
    EXPECT_EQ((*watcher)->first_signal(), 0);

    // Sent to the process, as a terminal's Ctrl-C is; the default action
    // would end the test binary, so arriving here shows it was taken.
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(received.WaitFor(1));
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_TRUE(received.WaitFor(2));
    EXPECT_EQ((*watcher)->first_signal(), SIGINT);

    const auto before = std::chrono::steady_clock::now();
    watcher->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(1000));
  }
  EXPECT_EQ(received.Get(), (std::vector<int>{SIGINT, SIGTERM}));

  // After the watcher ended the signal stays blocked: pending, not fatal.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGHUP), 1);
  // Take it so the signal does not outlive the test.
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  int taken = 0;
  ASSERT_EQ(sigwait(&hup, &taken), 0);
  EXPECT_EQ(taken, SIGHUP);
}

}  // namespace
}  // namespace velmorin::cli

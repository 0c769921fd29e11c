#include "progress/progress_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmorin {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Json = nlohmann::ordered_json;

// A clock that moves only when told to.
class FakeClock {
 public:
  MonotonicClock fn() {
    return [this] { return std::chrono::steady_clock::time_point(nanoseconds(now_ns_.load())); };
  }
  void Advance(nanoseconds d) { now_ns_ += d.count(); }

 private:
  std::atomic<int64_t> now_ns_{1'000'000'000};
};

// Records every event; checks that emissions never overlap.
class Recorder {
 public:
  EventEmitter fn() {
    return [this](const std::string& name, const Json& args) {
      EXPECT_FALSE(busy_.exchange(true)) << "two emissions at once";
      names_.push_back(name);
      EXPECT_TRUE(args.is_array());
      EXPECT_EQ(args.size(), 1u);
      payloads_.push_back(args.at(0));
      busy_ = false;
    };
  }
  size_t count() const { return payloads_.size(); }
  const Json& last() const { return payloads_.back(); }
  const std::vector<Json>& payloads() const { return payloads_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::atomic<bool> busy_{false};
  std::vector<std::string> names_;
  std::vector<Json> payloads_;
};

class ProgressTrackerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProgressTracker> Make(int64_t total, SpeedDisplay speed,
                                        CancelContextPtr ctx = nullptr) {
    return std::make_unique<ProgressTracker>(recorder_.fn(), "upload-progress", "upload", total,
                                             speed, std::move(ctx), clock_.fn());
  }

  FakeClock clock_;
  Recorder recorder_;
};

TEST_F(ProgressTrackerTest, FirstUpdateSendsTheWholePayloadInOrder) {
  auto tracker = Make(2048, SpeedDisplay::kShown);
  tracker->Update(0);
  ASSERT_EQ(recorder_.count(), 1u);
  EXPECT_EQ(recorder_.names()[0], "upload-progress");
  EXPECT_EQ(recorder_.last().dump(),
            R"({"step":"upload","percentage":0,"current":0,"total":2048,"current_str":"0 B",)"
            R"("total_str":"2.0 KB","speed_str":"-- MB/s","eta_str":"--:--"})");
}

TEST_F(ProgressTrackerTest, ThrottlesToOneEventPerFiftyMilliseconds) {
  auto tracker = Make(1'000'000, SpeedDisplay::kHidden);
  tracker->Update(0);  // t = 0: first event
  clock_.Advance(milliseconds(10));
  tracker->Update(10);  // 10 ms: throttled
  clock_.Advance(milliseconds(40));
  tracker->Update(10);  // exactly 50 ms: still throttled (must be strictly more)
  EXPECT_EQ(recorder_.count(), 1u);
  clock_.Advance(nanoseconds(1));
  tracker->Update(10);  // 50 ms + 1 ns: due
  ASSERT_EQ(recorder_.count(), 2u);
  EXPECT_EQ(recorder_.last()["current"], 30);
  clock_.Advance(milliseconds(30));
  tracker->Update(1);  // 30 ms after the last event, not after the first
  EXPECT_EQ(recorder_.count(), 2u);
  EXPECT_EQ(tracker->current(), 31);
}

TEST_F(ProgressTrackerTest, ReachingTheTotalBypassesTheThrottle) {
  auto tracker = Make(100, SpeedDisplay::kHidden);
  tracker->Update(0);
  clock_.Advance(milliseconds(1));
  tracker->Update(99);  // throttled
  EXPECT_EQ(recorder_.count(), 1u);
  clock_.Advance(milliseconds(1));
  tracker->Update(1);  // reaches the total
  ASSERT_EQ(recorder_.count(), 2u);
  EXPECT_EQ(recorder_.last()["percentage"], 100);
  EXPECT_EQ(recorder_.last()["eta_str"], "Fertig");
  clock_.Advance(milliseconds(1));
  tracker->Update(50);  // past the total: every update emits
  ASSERT_EQ(recorder_.count(), 3u);
  EXPECT_EQ(recorder_.last()["current"], 150);
  EXPECT_EQ(recorder_.last()["percentage"], 100);
  // EmitDone brings the count back to the total and ignores the throttle.
  tracker->EmitDone();
  ASSERT_EQ(recorder_.count(), 4u);
  EXPECT_EQ(recorder_.last()["current"], 100);
  EXPECT_EQ(recorder_.last()["current_str"], "100 B");
  EXPECT_EQ(tracker->current(), 100);
}

TEST_F(ProgressTrackerTest, PercentageAndEtaTable) {
  const struct {
    int64_t total;
    int64_t current;
    int percentage;
    const char* eta;
  } cases[] = {
      {100, 29, 28, "--:--"},  // 29/100*100 is just below 29 in double precision
      {100, 100, 100, "Fertig"}, {100, 150, 100, "Fertig"},
      {3, 1, 33, "--:--"},       {-1, 5, 100, "--:--"},  // no declared total
      {-1, 0, 0, "--:--"},       {0, 0, 0, "--:--"},
      {1000, 999, 99, "--:--"},  // truncated, not rounded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " of " << c.total);
    Recorder recorder;
    ProgressTracker tracker(recorder.fn(), "x", "x", c.total, SpeedDisplay::kHidden, nullptr,
                            clock_.fn());
    tracker.Update(c.current);  // no time has passed: no speed, so no estimate
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.last()["percentage"], c.percentage);
    EXPECT_EQ(recorder.last()["eta_str"], c.eta);
    EXPECT_EQ(recorder.last()["total"], c.total);
  }
}

TEST_F(ProgressTrackerTest, EmitDoneWithoutTotalKeepsTheCount) {
  auto tracker = Make(-1, SpeedDisplay::kShown);
  tracker->Update(5);
  tracker->EmitDone();
  ASSERT_EQ(recorder_.count(), 2u);
  EXPECT_EQ(recorder_.last()["current"], 5);
  EXPECT_EQ(recorder_.last()["total_str"], "-1 B");
  EXPECT_EQ(recorder_.last()["percentage"], 100);
  EXPECT_EQ(recorder_.last()["eta_str"], "--:--");
}

TEST_F(ProgressTrackerTest, ATotalLearnedLaterCountsFromThenOnAndIsNotReplaced) {
  auto tracker = Make(-1, SpeedDisplay::kShown);
  tracker->Update(100);
  EXPECT_EQ(recorder_.last()["total"], -1);
  tracker->DeclareTotal(400);
  clock_.Advance(milliseconds(60));
  tracker->Update(100);
  EXPECT_EQ(recorder_.last()["total"], 400);
  EXPECT_EQ(recorder_.last()["percentage"], 50);
  tracker->DeclareTotal(1000);  // the first declared total stays
  tracker->DeclareTotal(0);
  tracker->Update(200);  // reaching it bypasses the throttle
  EXPECT_EQ(tracker->total(), 400);
  EXPECT_EQ(recorder_.last()["percentage"], 100);
  EXPECT_EQ(recorder_.last()["eta_str"], "Fertig");

  auto declared = Make(50, SpeedDisplay::kShown);
  declared->DeclareTotal(80);
  EXPECT_EQ(declared->total(), 50);
}

TEST_F(ProgressTrackerTest, AverageSpeedAndRemainingTime) {
  // 3 MiB after one second is 3.0 MB/s; 3725.5 s worth of bytes are left.
  const int64_t speed = 3145728;
  const int64_t total = speed + speed * 3725 + speed / 2;
  auto tracker = Make(total, SpeedDisplay::kShown);
  tracker->Update(0);
  clock_.Advance(std::chrono::seconds(1));
  tracker->Update(speed);
  ASSERT_EQ(recorder_.count(), 2u);
  EXPECT_EQ(recorder_.last()["speed_str"], "3.0 MB/s");
  EXPECT_EQ(recorder_.last()["eta_str"], "01:02:05");
  EXPECT_EQ(recorder_.last()["current_str"], "3.0 MB");
}

TEST_F(ProgressTrackerTest, NoSpeedUntilMoreThanFiftyMillisecondsHavePassed) {
  auto tracker = Make(1 << 20, SpeedDisplay::kShown);
  clock_.Advance(milliseconds(50));
  tracker->Update(1000);
  EXPECT_EQ(recorder_.last()["speed_str"], "-- MB/s");
  EXPECT_EQ(recorder_.last()["eta_str"], "--:--");
  clock_.Advance(milliseconds(51));
  tracker->Update(1000);  // 101 ms since the start, 2000 bytes
  ASSERT_EQ(recorder_.count(), 2u);
  EXPECT_EQ(recorder_.last()["speed_str"], "0.0 MB/s");  // 19.8 KB/s rounds to 0.0
  EXPECT_NE(recorder_.last()["eta_str"], "--:--");
}

TEST_F(ProgressTrackerTest, PhasesWithoutSpeedCarryAnEmptySpeedText) {
  auto tracker = Make(100, SpeedDisplay::kHidden);
  clock_.Advance(std::chrono::seconds(2));
  tracker->Update(50);
  ASSERT_EQ(recorder_.count(), 1u);
  ASSERT_TRUE(recorder_.last().contains("speed_str"));
  EXPECT_EQ(recorder_.last()["speed_str"], "");
  EXPECT_EQ(recorder_.last()["eta_str"], "00:02");  // 50 B at 25 B/s
  EXPECT_EQ(recorder_.last().size(), 8u);
}

TEST_F(ProgressTrackerTest, SilentAfterCancellation) {
  auto ctx = CancelContext::Root();
  auto tracker = Make(100, SpeedDisplay::kShown, ctx);
  tracker->Update(0);
  ASSERT_EQ(recorder_.count(), 1u);
  ctx->Cancel();
  clock_.Advance(milliseconds(100));
  tracker->Update(10);
  tracker->Update(90);  // reaches the total
  tracker->EmitDone();
  EXPECT_EQ(recorder_.count(), 1u);
  EXPECT_EQ(tracker->current(), 100);  // counting goes on, only the events stop
}

TEST_F(ProgressTrackerTest, NoEmitterSendsNothingAndStillCounts) {
  ProgressTracker tracker(EventEmitter(), "zip-progress", "zip", 10, SpeedDisplay::kHidden, nullptr,
                          clock_.fn());
  tracker.Update(0);
  tracker.Update(4);
  EXPECT_EQ(tracker.current(), 4);
  tracker.EmitDone();
  EXPECT_EQ(tracker.current(), 10);
}

TEST(ProgressTrackerThreadsTest, ConcurrentUpdatesAndDoneAreSerialised) {
  Recorder recorder;
  constexpr int kPerThread = 20000;
  ProgressTracker tracker(recorder.fn(), "upload-progress", "upload", 4 * kPerThread,
                          SpeedDisplay::kShown, CancelContext::Root());
  tracker.Update(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) tracker.Update(1);
    });
  }
  for (auto& th : threads) th.join();
  tracker.EmitDone();
  EXPECT_EQ(tracker.current(), 4 * kPerThread);
  // Events left the tracker one at a time and in counting order; the final
  // updates at the total and EmitDone always emit.
  ASSERT_GE(recorder.count(), 2u);
  int64_t previous = -1;
  for (const Json& p : recorder.payloads()) {
    EXPECT_GE(p["current"].get<int64_t>(), previous);
    previous = p["current"].get<int64_t>();
  }
  EXPECT_EQ(recorder.last()["eta_str"], "Fertig");
  EXPECT_EQ(recorder.payloads()[recorder.count() - 2]["current"], 4 * kPerThread);
}

}  // namespace
}  // namespace velmorin

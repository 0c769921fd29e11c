// The wall clock that decides when a transfer expires and when a rate-limit
// window ends. Tests substitute a clock they move by hand.
// Thread-safety: implementations must allow calls from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmorin::server {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch.
  virtual int64_t NowSeconds() const = 0;
};

// The system's real-time clock.
class SystemClock : public Clock {
 public:
  int64_t NowSeconds() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// A clock that stands still until Advance() moves it.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start) : now_(start) {}
  int64_t NowSeconds() const override { return now_.load(); }
  void Advance(int64_t seconds) { now_ += seconds; }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace velmorin::server

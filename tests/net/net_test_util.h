// Helpers shared by the network tests: byte sources with scripted behaviour
// and timing (and, through tests/support, environment overrides).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/byte_stream.h"
#include "tests/support/scoped_env.h"

namespace velmorin {

// Bytes 0, 1, ..., 255, 0, ... forever, or up to `limit`.
class PatternSource : public ByteSource {
 public:
  explicit PatternSource(int64_t limit = -1) : limit_(limit) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    largest_request_ = std::max(largest_request_.load(), buf.size());
    size_t n = buf.size();
    if (limit_ >= 0) n = std::min<int64_t>(n, limit_ - produced_);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>((produced_ + i) & 0xFF);
    produced_ += n;
    return n;
  }
  int64_t produced() const { return produced_; }
  size_t largest_request() const { return largest_request_; }

 private:
  int64_t limit_;
  std::atomic<int64_t> produced_{0};
  std::atomic<size_t> largest_request_{0};
};

inline std::string Pattern(size_t offset, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((offset + i) & 0xFF);
  return out;
}

// Runs `action` on another thread after `delay`; join() waits for it and
// answers the moment the action ran.
class DelayedAction {
 public:
  DelayedAction(std::chrono::milliseconds delay, std::function<void()> action)
      : thread_([this, delay, action = std::move(action)] {
          std::this_thread::sleep_for(delay);
          fired_at_ = std::chrono::steady_clock::now();
          action();
        }) {}
  ~DelayedAction() {
    if (thread_.joinable()) thread_.join();
  }
  std::chrono::steady_clock::time_point join() {
    thread_.join();
    return fired_at_;
  }

 private:
  std::chrono::steady_clock::time_point fired_at_;
  std::thread thread_;
};

inline std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t);
}

}  // namespace velmorin

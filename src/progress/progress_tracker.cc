/*
 * Accumulates byte counts under one mutex and, when the throttle or a reached total allows, builds
 * a payload with percentage, sizes, average speed and remaining time for the emitter. Update and
 * EmitDone both reach emitLocked with the lock held. DeclareTotal may supply a total later, which
 * changes percentage and ETA from then on.
 */
#include "progress/progress_tracker.h"

#include <cstdio>
#include <utility>

#include "base/format_size.h"
#include "progress/format_eta.h"

namespace velmorin {

namespace {

constexpr double kBytesPerMiB = 1048576.0;
// The average speed is reported only once more than this has elapsed.
constexpr double kMinSpeedSeconds = 0.05;

// 29 of 100 gives 28: the quotient is taken first, as a double.
int Percentage(int64_t current, int64_t total) {
  // Without a declared total the percentage is all or nothing: 0 before any byte, 100 after.
  if (total < 1) return current > 0 ? 100 : 0;
  const double pct = static_cast<double>(current) / static_cast<double>(total) * 100.0;
  if (pct >= 100.0) return 100;
  if (pct <= 0.0) return 0;
  return static_cast<int>(pct);
}

double Seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Whole seconds and the nanosecond remainder are converted separately and added, e.g. 2 500 000
  // 000 ns gives 2.5.
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

ProgressTracker::ProgressTracker(EventEmitter emitter, std::string event_name, std::string step,
                                 int64_t total, SpeedDisplay speed, CancelContextPtr ctx,
                                 MonotonicClock clock)
    : emitter_(std::move(emitter)),
      event_name_(std::move(event_name)),
      step_(std::move(step)),
      speed_(speed),
      ctx_(std::move(ctx)),
      clock_(clock ? std::move(clock) : MonotonicClock(&std::chrono::steady_clock::now)),
      start_time_(clock_()),
      total_(total) {}

void ProgressTracker::Update(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  current_ += n;
  const TimePoint now = clock_();
  bool due = !last_emit_ || now - *last_emit_ > kThrottle;
  // This forced emission still records last_emit_ below, so the next throttled event waits another
  // 50 ms.
  if (!due && total_ > 0 && current_ >= total_) due = true;
  if (!due) return;
  last_emit_ = now;
  emitLocked(now);
}

void ProgressTracker::EmitDone() {
  std::lock_guard<std::mutex> lock(mu_);
  // EmitDone ignores the throttle and leaves last_emit_ unchanged; with a declared total the count
  // is set to it, so the event reads 100 %.
  if (total_ > 0) current_ = total_;
  emitLocked(clock_());
}

void ProgressTracker::DeclareTotal(int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  if (total_ < 1 && total > 0) total_ = total;
}

int64_t ProgressTracker::total() const {
  std::lock_guard<std::mutex> lock(mu_);
  return total_;
}

int64_t ProgressTracker::current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_;
}

void ProgressTracker::emitLocked(TimePoint now) {
  if (ctx_ && ctx_->IsCancelled()) return;
  if (!emitter_) return;

  const double elapsed = Seconds(now - start_time_);
  // Speed is the average since construction; during the first 50 ms it stays 0, so a few bytes
  // over microseconds do not show a huge rate.
  const double speed = elapsed > kMinSpeedSeconds ? static_cast<double>(current_) / elapsed : 0.0;

  std::string speed_str;
  if (speed_ == SpeedDisplay::kShown) {
    if (speed > 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.1f MB/s", speed / kBytesPerMiB);
      speed_str = buf;
    } else {
      speed_str = "-- MB/s";
    }
  }

  const int64_t left = total_ - current_;
  // Example: 10 MiB after 2 s gives 5.0 MB/s; with a 30 MiB total, 20 MiB left takes 4 s and reads
  // "00:04".
  const double remaining = speed > 0 && left > 0 ? static_cast<double>(left) / speed : -1.0;
  std::string eta_str;
  if (current_ < total_ || total_ < 1) {
    eta_str = remaining >= 0 ? formatETA(remaining) : "--:--";
  } else {
    eta_str = "Fertig";
  }

  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["step"] = step_;
  payload["percentage"] = Percentage(current_, total_);
  payload["current"] = current_;
  payload["total"] = total_;
  payload["current_str"] = formatFileSize(current_);
  payload["total_str"] = formatFileSize(total_);
  payload["speed_str"] = std::move(speed_str);
  payload["eta_str"] = std::move(eta_str);
  // The payload goes out as a one-element array because the emitter takes listener arguments.
  emitter_(event_name_, nlohmann::ordered_json::array({std::move(payload)}));
}

}  // namespace velmorin

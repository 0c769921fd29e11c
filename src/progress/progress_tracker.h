// ProgressTracker: counts the bytes one phase of a transfer has processed
// (packing, encrypting, uploading, downloading) and turns the counts into
// progress events for the page.
//
// Each event carries one JSON object with eight entries, in this order:
//   "step"        the phase name given at creation
//   "percentage"  0..100
//   "current"     bytes counted so far
//   "total"       declared byte count (below 1: no declared total)
//   "current_str" formatFileSize(current)
//   "total_str"   formatFileSize(total)
//   "speed_str"   "" without speed, else "-- MB/s" or "%.1f MB/s"
//   "eta_str"     "Fertig", "--:--" or formatETA(remaining seconds)
// Events are throttled to one per 50 ms; an update that reaches or passes a
// declared total, and EmitDone, always emit. Once the phase's cancellation
// context is cancelled the tracker stays silent.
//
// Thread-safety: Update and EmitDone may be called from any thread. One
// mutex guards the count, the total, the throttle state and every emission, so the
// events of one tracker reach the emitter one at a time and in order. The
// emitter runs under that mutex and must not call back into the tracker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/cancel_context.h"

namespace velmorin {

// Sends one event to the page: the event name and the listener arguments
// (a JSON array). The App's emitEvent is passed in; it drops the event when
// there is no shell. An empty emitter sends nothing.
using EventEmitter =
    std::function<void(const std::string& name, const nlohmann::ordered_json& args)>;

// A monotonic clock; tests inject a fake one to make the throttle exact.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// Whether the payload reports an average speed (upload and download do).
enum class SpeedDisplay { kHidden, kShown };

class ProgressTracker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Minimum spacing of throttled events.
  static constexpr std::chrono::nanoseconds kThrottle = std::chrono::milliseconds(50);

  // Starts a phase now (by `clock`, steady_clock when empty) with nothing
  // counted and no event sent yet. The creator calls Update(0) right away
  // to send the first (0 %) event. `ctx` may be null.
  ProgressTracker(EventEmitter emitter, std::string event_name, std::string step, int64_t total,
                  SpeedDisplay speed, CancelContextPtr ctx, MonotonicClock clock = {});

  ProgressTracker(const ProgressTracker&) = delete;
  ProgressTracker& operator=(const ProgressTracker&) = delete;

  // Adds `n` bytes and emits when the last throttled event is more than
  // 50 ms old (or there was none), or when a declared total is reached.
  void Update(int64_t n);

  // Ends a successful phase: the count becomes the declared total (when
  // there is one) and an event is sent regardless of the throttle. Not
  // called on failure or cancellation.
  void EmitDone();

  // Declares the total of a phase started without one, once it is known
  // (a body sent without its length whose first bytes tell how long it is).
  // Ignored when a total was declared already or `total` is below 1.
  void DeclareTotal(int64_t total);

  // The bytes counted so far.
  int64_t current() const;
  int64_t total() const;
  const std::string& event_name() const { return event_name_; }

 private:
  // Builds and sends one event as of `now`. Caller holds mu_.
  void emitLocked(TimePoint now);

  const EventEmitter emitter_;
  const std::string event_name_;
  const std::string step_;
  const SpeedDisplay speed_;
  const CancelContextPtr ctx_;
  const MonotonicClock clock_;
  const TimePoint start_time_;

  mutable std::mutex mu_;
  int64_t total_;                       // guarded by mu_
  int64_t current_ = 0;                 // guarded by mu_
  std::optional<TimePoint> last_emit_;  // guarded by mu_; time of the last throttled event
};

}  // namespace velmorin

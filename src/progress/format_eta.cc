/*
 * Turns a seconds count into clock text, truncating to whole seconds (59.9 gives "00:59") and
 * picking the shortest of three layouts.
 */
#include "progress/format_eta.h"

#include <cstdint>
#include <cstdio>

namespace velmorin {

namespace {
constexpr double kMaxSeconds = 2592000.0;  // 30 days
}  // namespace

std::string formatETA(double seconds) {
  // Written so that NaN also takes the "unknown" branch.
  if (!(seconds >= 0.0 && seconds <= kMaxSeconds)) return "--:--";
  const int64_t t = static_cast<int64_t>(seconds);
  char buf[32];
  if (t < 60) {
    std::snprintf(buf, sizeof buf, "00:%02lld", static_cast<long long>(t));
    return buf;
  }
  const int64_t m = t / 60;
  const int64_t sec = t % 60;
  if (m < 60) {
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(m),
                  static_cast<long long>(sec));
    return buf;
  }
  // Hours never wrap: 3725 s gives "01:02:05", and the 30-day bound gives "720:00:00".
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(t / 3600),
                static_cast<long long>(m % 60), static_cast<long long>(sec));
  return buf;
}

}  // namespace velmorin

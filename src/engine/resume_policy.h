// ResumePolicy: how a transfer cut off by the network goes on. At most
// `tries` requests after the cut, waiting `first_wait` before the first
// and twice as long before each next one, up to `longest_wait`, and none
// later than `deadline` after the first cut. An upload also asks the server
// how much arrived; that question gives up after `ask_timeout`. A cancel
// ends a wait at once and is never resumed.
// Thread-safety: a plain value.
#pragma once

#include <chrono>

namespace velmorin {

struct ResumePolicy {
  int tries = 6;
  std::chrono::milliseconds ask_timeout{10000};
  std::chrono::milliseconds first_wait{250};
  std::chrono::milliseconds longest_wait{4000};
  std::chrono::milliseconds deadline{30000};
};

// An upload has more to lose than a download's ranged request: it tries
// longer.
inline constexpr ResumePolicy kUploadResumePolicy{.tries = 8,
                                                  .deadline = std::chrono::milliseconds(120000)};
inline constexpr ResumePolicy kDownloadResumePolicy{};

}  // namespace velmorin

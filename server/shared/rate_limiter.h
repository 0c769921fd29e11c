// RateLimiter: per client address, counts uploads, downloads and downloads
// that found nothing (404s, the cost of guessing tokens) in fixed windows,
// and says when an address has to wait.
//
// An upload is refused when the address has started `uploads` uploads in
// the current window. A download is refused when it has made `downloads`
// downloads, or `misses` downloads that found nothing, in the window.
// A limit of 0 switches that count off.
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/common/clock.h"

namespace velmorin::server {

struct RateLimits {
  int uploads = 30;
  int downloads = 120;
  int misses = 20;
  int64_t window_seconds = 300;
};

enum class RequestKind { kUpload, kDownload };

class RateLimiter {
 public:
  // `clock` must outlive the limiter.
  RateLimiter(RateLimits limits, const Clock& clock) : limits_(limits), clock_(clock) {}

  // Counts one request of `kind` from `address` and answers 0 when it may
  // go ahead, or the seconds until the address's window ends when it is
  // refused (refused requests are not counted).
  int64_t Admit(const std::string& address, RequestKind kind);

  // Counts one download from `address` that found nothing.
  void RecordMiss(const std::string& address);

  // Forgets addresses whose window has ended.
  void Prune();

 private:
  struct Counts {
    int64_t window_start = 0;
    int uploads = 0;
    int downloads = 0;
    int misses = 0;
  };
  // The counts of `address` for the current window. Requires mutex_.
  Counts& CurrentLocked(const std::string& address, int64_t now);

  const RateLimits limits_;
  const Clock& clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Counts> counts_;  // guarded by mutex_
};

}  // namespace velmorin::server

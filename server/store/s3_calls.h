// How the object store's callers (S3Store, S3MultipartUpload) make their
// calls: the time within which a call is repeated while the store fails for
// now, and small readers of requests' bodies and answers.
// Thread-safety: constants and pure functions only.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "server/store/s3_client.h"

namespace velmorin::server::s3_calls {

// Calls that a request waits for get little, so that it is answered 503
// soon; calls of an upload's commit or a delivered download's removal more.
inline constexpr std::chrono::milliseconds kRequestBudget{2000};
inline constexpr std::chrono::milliseconds kCommitBudget{10000};
inline constexpr std::chrono::milliseconds kPartBudget{30000};
inline constexpr std::chrono::milliseconds kRemovalBudget{3000};
inline constexpr std::chrono::milliseconds kCleanupBudget{2000};
// The longest a small request (no data) may take; a store that does not
// answer in this time is asked again.
inline constexpr std::chrono::milliseconds kSmallCallTimeout{2000};

// `request`, repeated within `budget`, each attempt of it within
// kSmallCallTimeout.
inline S3Request Small(S3Request request, std::chrono::milliseconds budget) {
  request.retry_for = budget;
  request.attempt_timeout = kSmallCallTimeout;
  return request;
}

inline bool Ok(const S3Response& response) { return response.status / 100 == 2; }

inline std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A header's or a record's decimal number; -1 when it is none.
inline int64_t ToInt(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) return -1;
  return value;
}

}  // namespace velmorin::server::s3_calls

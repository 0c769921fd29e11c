// The upload pipeline: App::Upload (upload.cc) archives a folder, encrypts
// into a temporary container, derives the lookup token, streams the
// container as a form-data POST (form_data_body.h), and removes every
// temporary file before it answers what happened.
// Thread-safety: constants only.
#pragma once

#include <chrono>
#include <cstddef>

namespace velmorin {

// The shortest pickup code, in bytes of its UTF-8 form.
inline constexpr size_t kMinCodeBytes = 6;

// How an upload cut off by the network goes on: at most `tries` requests
// after the cut (questions for how much arrived and new sends together),
// waiting `first_wait` before the first and twice as long before each
// next one, up to `longest_wait`, and none later than `deadline` after the
// first cut; a question for how much arrived gives up after `ask_timeout`.
// A cancel ends a wait at once.
struct UploadResumePolicy {
  int tries = 8;
  std::chrono::milliseconds ask_timeout{10000};
  std::chrono::milliseconds first_wait{250};
  std::chrono::milliseconds longest_wait{4000};
  std::chrono::milliseconds deadline{120000};
};

}  // namespace velmorin

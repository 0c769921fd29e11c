// PipeSink: a ByteSink over an open target that is no regular file (a pipe,
// a device, a terminal), whose writes another thread can end: a write that
// waits for room in a pipe nobody empties returns at once after
// Interrupt(), and so does every later one. A reader that has gone fails
// the write; on POSIX systems SIGPIPE is held back meanwhile, so that the
// process does not die of it whatever it does with that signal.
// Thread-safety: Write from one thread at a time; Interrupt from any.
#pragma once

#include <atomic>
#include <memory>
#include <span>

#include "base/byte_stream.h"
#include "base/file_stream.h"
#include "base/status.h"

namespace velmorin {

class PipeSink : public ByteSink {
 public:
  // Writes into `fd`, as opened by OpenForWritingOnly (base/file_ops.h).
  static Result<std::unique_ptr<PipeSink>> Create(UniqueFd fd);
  PipeSink(const PipeSink&) = delete;
  PipeSink& operator=(const PipeSink&) = delete;

  Status Write(std::span<const uint8_t> data) override;

  // Ends a write that waits, and fails every later one with kCancelled.
  void Interrupt();

 private:
  explicit PipeSink(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
  UniqueFd wake_read_;   // POSIX: readable once Interrupt() was called
  UniqueFd wake_write_;  // POSIX: Interrupt() writes a byte here
  std::atomic<bool> interrupted_{false};
};

}  // namespace velmorin

// progressReader: a ByteSource that passes another source's bytes through
// unchanged, counts them in a ProgressTracker and refuses to read once the
// transfer has been cancelled.
// Thread-safety: like any ByteSource, one consumer at a time; it holds no
// lock of its own (the tracker has one). Cancellation may come from any
// thread.
#pragma once

#include "base/byte_stream.h"
#include "base/cancel_context.h"
#include "progress/progress_tracker.h"

namespace velmorin {

class progressReader : public ByteSource {
 public:
  // Wraps `reader` (not owned; must outlive this object). `tracker` (not
  // owned) and `ctx` may be null.
  progressReader(ByteSource& reader, ProgressTracker* tracker, CancelContextPtr ctx)
      : reader_(reader), tracker_(tracker), ctx_(std::move(ctx)) {}

  // After cancellation: the context's cancellation error, without touching
  // the wrapped source. Otherwise the wrapped source's answer, unchanged
  // (0 at the end, its errors as they are); bytes delivered are counted in
  // the tracker unless the context was cancelled during the read.
  Result<size_t> Read(std::span<uint8_t> buf) override;

  // The wrapped source's views, lent on; bytes count when consumed. After
  // cancellation Lend answers the context's error.
  Result<std::span<const uint8_t>> Lend(size_t max) override;
  void Consume(size_t n) override;

 private:
  ByteSource& reader_;
  ProgressTracker* const tracker_;
  const CancelContextPtr ctx_;
};

}  // namespace velmorin

// GrowingFile: a file that one thread writes while another reads it, as the
// upload sends the container while the encryption still writes it.
//
// The writer reports how far the file has grown through GrowingFileSink;
// a reader waits in GrowingFileSource until the bytes it wants are there,
// the writing has ended, or its context is cancelled. A writer that must
// start the file over (an encryption pass repeated with the size it read)
// restarts it: readers of the earlier content then fail with
// RewrittenError() and must start again themselves.
// Thread-safety: GrowingFile may be used from any thread; the sink belongs
// to the writer's thread, a source to its reader's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/byte_stream.h"
#include "base/cancel_context.h"
#include "base/file_stream.h"
#include "base/status.h"

namespace velmorin {

class GrowingFile {
 public:
  // The fixed error of a reader whose file was started over.
  static const Status& RewrittenError();

  // Writer: the file holds `size` bytes of the current content.
  void Grew(int64_t size);
  // Writer: the file is emptied to be written anew.
  void Restart();
  // Writer: nothing more comes; `result` is the writing's outcome. Later
  // calls of any writer method do nothing.
  void Finish(Status result);

  // The current content's number; a reader notes it when it starts.
  uint64_t generation() const;
  // The bytes of the current content written so far.
  int64_t size() const;

  // Waits until the file holds more than `offset` bytes of content
  // `generation`, or the writing has ended, and answers the size then (equal
  // to `offset` only at the end). Errors: RewrittenError() once the file was
  // restarted after `generation`; the writing's failure; the context's error
  // once `ctx` (may be null) is cancelled, within the time it takes to wake.
  Result<int64_t> WaitBeyond(int64_t offset, uint64_t generation, const CancelContextPtr& ctx);

  // Waits for the end of the writing; answers the final size, the writing's
  // failure, or the context's error.
  Result<int64_t> WaitFinished(const CancelContextPtr& ctx);

 private:
  // Waits on `cv_` until `ready` holds or `ctx` is cancelled; the lock is
  // held when it returns. Answers false when cancelled.
  template <typename Ready>
  bool WaitFor(std::unique_lock<std::mutex>& lock, const CancelContextPtr& ctx, Ready ready);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;  // guarded by mutex_
  int64_t size_ = 0;         // guarded by mutex_
  bool finished_ = false;    // guarded by mutex_
  Status result_;            // guarded by mutex_
};

// The writer's sink: passes writes on to `inner` and reports the bytes
// written to `file`.
class GrowingFileSink : public ByteSink {
 public:
  GrowingFileSink(ByteSink& inner, GrowingFile& file) : inner_(inner), file_(file) {}
  Status Write(std::span<const uint8_t> data) override;
  // Starts the count over; the caller empties the file itself.
  void Restart();

 private:
  ByteSink& inner_;
  GrowingFile& file_;
  int64_t written_ = 0;
};

// A reader of the file through a descriptor of its own, from a chosen
// offset on. Reads wait for bytes not yet written; the end is the end of
// the writing.
class GrowingFileSource : public ByteSource {
 public:
  GrowingFileSource(FileSource& file, GrowingFile& growing, CancelContextPtr ctx)
      : file_(file), growing_(growing), ctx_(std::move(ctx)) {}

  // Goes on from byte `offset` of the current content.
  Status StartAt(int64_t offset);
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  FileSource& file_;
  GrowingFile& growing_;
  const CancelContextPtr ctx_;
  uint64_t generation_ = 0;
  int64_t position_ = 0;
};

}  // namespace velmorin

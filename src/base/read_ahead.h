// ReadAhead: reads a ByteSource on a thread of its own into a BlockPipe, so
// that the stage which consumes the bytes (on the owner's thread) works
// while the next bytes arrive. WriteBehind: the other end, a ByteSink whose
// bytes a thread of its own writes into another sink while the owner
// produces the next ones. Both hold at most their pipe's blocks, whatever
// the number of bytes that pass.
//
// Errors: a failure of the wrapped source reaches the owner after the
// bytes read before it, at the read that finds no more; a failure of the wrapped sink
// at its next write, lend or at Finish(). When the context given is
// cancelled, both fail at once with the context's error, and a read or
// write of the owner that waits on the pipe returns then. A read that is
// blocked inside the wrapped source itself is ended by the `interrupt`
// function given to ReadAhead (a response's closer), if any.
// Thread-safety: the owner uses each object from one thread; the thread
// inside is joined before the destructor returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "base/block_pipe.h"
#include "base/byte_stream.h"
#include "base/cancel_context.h"
#include "base/status.h"

namespace velmorin {

class ReadAhead {
 public:
  // Starts reading `source` (not owned; it must outlive this object and be
  // left alone by everyone else until Stop) into `block_count` blocks of
  // `block_size` bytes. `ctx` and `interrupt` may be null.
  ReadAhead(ByteSource& source, size_t block_count, size_t block_size, const CancelContextPtr& ctx,
            std::function<void()> interrupt = {});
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  // Stop().
  ~ReadAhead();

  // The source's bytes, in order, on the owner's thread.
  ByteSource& source() { return reader_; }

  // Ends the reading: unless the source has been read to its end, fails the
  // pipe and calls `interrupt`; then waits for the thread. Afterwards the
  // wrapped source may be used again (it is positioned wherever the thread
  // left it).
  void Stop();

 private:
  void Run();

  ByteSource& source_;
  std::function<void()> interrupt_;
  BlockPipe pipe_;
  PipeSource reader_{pipe_};
  std::atomic<bool> ended_{false};  // the thread has stopped reading
  std::unique_ptr<CancelContext::Callback> on_cancel_;
  std::thread thread_;
};

class WriteBehind : public ByteSink {
 public:
  // Starts a thread that writes into `sink` (not owned; it must outlive this
  // object and be left alone by everyone else until Finish or the
  // destructor), through `block_count` blocks of `block_size` bytes.
  // `ctx` may be null.
  WriteBehind(ByteSink& sink, size_t block_count, size_t block_size, const CancelContextPtr& ctx);
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // Without a successful Finish: fails the pipe, waits for the thread and
  // leaves what it wrote so far.
  ~WriteBehind() override;

  Status Write(std::span<const uint8_t> data) override;
  // A region in a block of the pipe; `min` must be at most the block size.
  Result<std::span<uint8_t>> Lend(size_t min) override;
  Status Commit(size_t n) override;

  // Hands over what is left, waits until the thread has written everything
  // and answers the first failure, or OK. Later writes fail.
  Status Finish();

 private:
  void Run();
  // Queues the block being filled, if it holds anything.
  void SendCurrent();
  // Makes sure a block with at least `min` free bytes is being filled.
  Status ReserveSpace(size_t min);

  ByteSink& sink_;
  BlockPipe pipe_;
  BlockPipe::Block* current_ = nullptr;  // being filled by the owner
  size_t region_ = 0;                    // size of the region last lent
  bool finished_ = false;
  std::unique_ptr<CancelContext::Callback> on_cancel_;
  std::thread thread_;
};

}  // namespace velmorin

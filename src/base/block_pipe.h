// BlockPipe: a bounded queue of byte blocks from one producing thread to one
// consuming thread, over a fixed pool of buffers that the pipe allocates
// once. The producer takes a free block, fills it and sends it; the
// consumer receives blocks in the order they were sent and gives each back
// when done with it. Memory stays at the pool's size however many bytes
// pass, and a producer that runs ahead waits for a free block.
//
// A pipe ends in one of two ways:
//  - Finish(end): the producer has sent everything; the consumer receives
//    the blocks still queued, then the end (`end` OK) or the error `end`
//    (a source that failed after delivering some bytes);
//  - Fail(error): from either side or any other thread; both sides see the
//    first error at their next call or at once when they wait, and blocks
//    still queued are dropped.
//
// PipeSource reads a pipe's bytes as a ByteSource and lends views of its
// blocks, so a stage that parses the stream copies nothing.
// Thread-safety: one producer thread and one consumer thread at a time;
// Fail() and failure() from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "base/byte_stream.h"
#include "base/status.h"

namespace velmorin {

class BlockPipe {
 public:
  struct Block {
    std::vector<uint8_t> bytes;  // the buffer, block_size long
    size_t size = 0;             // bytes of content, set by the producer
    std::span<uint8_t> space() { return bytes; }
    std::span<const uint8_t> content() const { return {bytes.data(), size}; }
  };

  // A pool of `block_count` (at least 1) buffers of `block_size` bytes.
  BlockPipe(size_t block_count, size_t block_size);
  BlockPipe(const BlockPipe&) = delete;
  BlockPipe& operator=(const BlockPipe&) = delete;

  size_t block_size() const { return block_size_; }

  // Producer: waits for a free block (its size 0). Answers the failure once
  // the pipe has failed.
  Result<Block*> TakeFree();
  // Producer: queues a block taken from TakeFree, with its size set. A block
  // of size 0 is given back instead. After a failure the block is dropped.
  void Send(Block* block);
  // Producer: nothing more follows; the consumer gets `end` after the
  // blocks queued.
  void Finish(Status end = Status::Ok());

  // Consumer: waits for the next block; after Finish and the last block,
  // nullptr (or the error given to Finish). Answers the failure once the
  // pipe has failed.
  Result<Block*> Receive();
  // Consumer: gives a received block back to the pool.
  void Recycle(Block* block);

  // Ends the pipe with `error` (not OK) unless it has failed already; wakes
  // both sides.
  void Fail(Status error);
  // The first failure, or OK.
  Status failure() const;

 private:
  const size_t block_size_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block> pool_;   // fixed; the queues hold pointers into it
  std::vector<Block*> free_;  // guarded by mutex_
  std::deque<Block*> full_;   // guarded by mutex_
  bool finished_ = false;     // guarded by mutex_
  Status end_;                // guarded by mutex_; given to Finish
  Status failure_;            // guarded by mutex_
};

// The bytes of a pipe as a ByteSource, on the pipe's consumer thread. It
// lends views of the block it holds (up to that block's end, so a view may
// be shorter than asked for where a block ends). Read and Lend answer the
// pipe's failure; 0 or an empty view at the pipe's end.
class PipeSource : public ByteSource {
 public:
  explicit PipeSource(BlockPipe& pipe) : pipe_(pipe) {}
  ~PipeSource() override;
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<std::span<const uint8_t>> Lend(size_t max) override;
  void Consume(size_t n) override;

 private:
  // Makes sure the held block has unread bytes; false at the pipe's end.
  Result<bool> Refill();

  BlockPipe& pipe_;
  BlockPipe::Block* block_ = nullptr;  // held block, recycled once read
  size_t pos_ = 0;                     // read position in block_
  bool ended_ = false;
};

}  // namespace velmorin

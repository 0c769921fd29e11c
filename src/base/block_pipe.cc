/*
 * Hands blocks from a fixed pool between threads through two lists guarded by one mutex: free_
 * holds blocks available to the producer, and full_ holds sent blocks in order. One condition
 * variable is notified after every change. A failure overrides everything else in both waits,
 * while Finish only counts once full_ is empty. PipeSource holds one received block at a time and
 * recycles it once it has been read to its end.
 */
#include "base/block_pipe.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace velmorin {

// pool_ is sized once and never resized, so the Block pointers in free_ and full_ stay valid; a
// count of 0 still gives one block.
BlockPipe::BlockPipe(size_t block_count, size_t block_size)
    : block_size_(block_size), pool_(std::max<size_t>(block_count, 1)) {
  for (Block& block : pool_) {
    block.bytes.resize(block_size);
    free_.push_back(&block);
  }
}

Result<BlockPipe::Block*> BlockPipe::TakeFree() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !failure_.ok() || !free_.empty(); });
  if (!failure_.ok()) return failure_;
  Block* block = free_.back();
  free_.pop_back();
  block->size = 0;
  return block;
}

void BlockPipe::Send(Block* block) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empty blocks, and blocks sent after a failure, go straight back to the free list, so the
    // consumer never receives an empty block.
    if (block->size == 0 || !failure_.ok()) {
      free_.push_back(block);
    } else {
      full_.push_back(block);
    }
  }
  changed_.notify_all();
}

void BlockPipe::Finish(Status end) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    end_ = std::move(end);
  }
  changed_.notify_all();
}

Result<BlockPipe::Block*> BlockPipe::Receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !failure_.ok() || !full_.empty() || finished_; });
  if (!failure_.ok()) return failure_;
  // Queued blocks are delivered before the end, but a failure skips them.
  if (full_.empty()) {
    if (!end_.ok()) return end_;
    return static_cast<Block*>(nullptr);
  }
  Block* block = full_.front();
  full_.pop_front();
  return block;
}

void BlockPipe::Recycle(Block* block) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    block->size = 0;
    free_.push_back(block);
  }
  changed_.notify_all();
}

void BlockPipe::Fail(Status error) {
  if (error.ok()) error = InternalError("pipe failed without an error");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first error is kept. Queued blocks go back to the free list.
    if (!failure_.ok()) return;
    failure_ = std::move(error);
    for (Block* block : full_) {
      block->size = 0;
      free_.push_back(block);
    }
    full_.clear();
  }
  changed_.notify_all();
}

Status BlockPipe::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

PipeSource::~PipeSource() {
  if (block_ != nullptr) pipe_.Recycle(block_);
}

Result<bool> PipeSource::Refill() {
  // Loops so that a fully read block is recycled before the next one is received; once the end has
  // been seen, Receive is not called again.
  while (block_ == nullptr || pos_ == block_->size) {
    if (ended_) return false;
    if (block_ != nullptr) {
      pipe_.Recycle(block_);
      block_ = nullptr;
    }
    ASSIGN_OR_RETURN(BlockPipe::Block * next, pipe_.Receive());
    if (next == nullptr) {
      ended_ = true;
      return false;
    }
    block_ = next;
    pos_ = 0;
  }
  return true;
}

Result<size_t> PipeSource::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  ASSIGN_OR_RETURN(bool more, Refill());
  if (!more) return size_t{0};
  const size_t n = std::min(buf.size(), block_->size - pos_);
  std::memcpy(buf.data(), block_->bytes.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::span<const uint8_t>> PipeSource::Lend(size_t max) {
  if (max == 0) return std::span<const uint8_t>();
  ASSIGN_OR_RETURN(bool more, Refill());
  if (!more) return std::span<const uint8_t>();
  return std::span<const uint8_t>(block_->bytes.data() + pos_, std::min(max, block_->size - pos_));
}

void PipeSource::Consume(size_t n) {
  // Clamped to the bytes left, so consuming past the block's end cannot move pos_ beyond its size.
  if (block_ != nullptr) pos_ += std::min(n, block_->size - pos_);
}

}  // namespace velmorin

#include "net/curl_memory.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

namespace velmorin {

namespace {

// In front of every block: how many bytes follow it. 16 bytes, so the
// block keeps malloc's alignment.
struct alignas(16) BlockHead {
  size_t capacity;
};

class KeptBlocks {
 public:
  // The smallest kept block of at least `size` bytes, or null.
  BlockHead* Take(size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t best = count_;
    for (size_t i = 0; i < count_; ++i) {
      if (blocks_[i]->capacity >= size &&
          (best == count_ || blocks_[i]->capacity < blocks_[best]->capacity)) {
        best = i;
      }
    }
    if (best == count_) return nullptr;
    BlockHead* head = blocks_[best];
    blocks_[best] = blocks_[--count_];
    return head;
  }

  // False when the store is full; the caller frees the block then.
  bool Keep(BlockHead* head) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == kCurlKeptBlocks) return false;
    blocks_[count_++] = head;
    return true;
  }

  size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  BlockHead* blocks_[kCurlKeptBlocks] = {};  // guarded by mutex_
  size_t count_ = 0;                         // guarded by mutex_
};

KeptBlocks& Kept() {
  static auto* kept = new KeptBlocks();  // lives for the process, as libcurl's blocks do
  return *kept;
}

BlockHead* HeadOf(void* block) { return static_cast<BlockHead*>(block) - 1; }

}  // namespace

void* CurlMalloc(size_t size) {
  size_t capacity = size;
  if (size >= kCurlLargeBlock) {
    if (BlockHead* kept = Kept().Take(size)) return kept + 1;
    // Powers of two: libcurl's buffers grow by doubling, so a kept block
    // fits the next request of its kind.
    if (size <= std::numeric_limits<size_t>::max() / 2) capacity = std::bit_ceil(size);
  }
  if (capacity > std::numeric_limits<size_t>::max() - sizeof(BlockHead)) return nullptr;
  auto* head = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + capacity));
  if (head == nullptr) return nullptr;
  head->capacity = capacity;
  return head + 1;
}

void CurlFree(void* block) {
  if (block == nullptr) return;
  BlockHead* head = HeadOf(block);
  if (head->capacity >= kCurlLargeBlock && Kept().Keep(head)) return;
  std::free(head);
}

void* CurlRealloc(void* block, size_t size) {
  if (block == nullptr) return CurlMalloc(size);
  BlockHead* head = HeadOf(block);
  if (size <= head->capacity) return block;
  void* moved = CurlMalloc(size);
  if (moved == nullptr) return nullptr;  // the old block stays as it was
  std::memcpy(moved, block, head->capacity);
  CurlFree(block);
  return moved;
}

char* CurlStrdup(const char* text) {
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(CurlMalloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* CurlCalloc(size_t count, size_t size) {
  if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
  void* block = CurlMalloc(count * size);
  if (block != nullptr) std::memset(block, 0, count * size);
  return block;
}

size_t CurlKeptBlockCount() { return Kept().count(); }

}  // namespace velmorin

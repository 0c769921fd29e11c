#include "net/curl_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace velmorin {
namespace {

// Fills `size` bytes at `block` with a pattern that depends on `seed`.
void Fill(void* block, size_t size, uint8_t seed) {
  auto* bytes = static_cast<uint8_t*>(block);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
}

bool Holds(const void* block, size_t size, uint8_t seed) {
  const auto* bytes = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<uint8_t>(seed + i * 7)) return false;
  }
  return true;
}

// Takes every kept block out of the store, so that a test starts from an
// empty one; answers them for CurlFree after the test.
std::vector<void*> DrainKeptBlocks() {
  std::vector<void*> taken;
  while (CurlKeptBlockCount() > 0) taken.push_back(CurlMalloc(kCurlLargeBlock));
  return taken;
}

TEST(CurlMemoryTest, AFreedLargeBlockServesTheNextLargeRequest) {
  std::vector<void*> earlier = DrainKeptBlocks();
  const size_t size = 1 << 20;
  void* first = CurlMalloc(size);
  ASSERT_NE(first, nullptr);
  Fill(first, size, 1);
  CurlFree(first);
  EXPECT_EQ(CurlKeptBlockCount(), 1u);

  void* second = CurlMalloc(size - 1000);
  EXPECT_EQ(second, first);  // the same memory, not fresh pages
  EXPECT_EQ(CurlKeptBlockCount(), 0u);
  Fill(second, size - 1000, 2);
  EXPECT_TRUE(Holds(second, size - 1000, 2));

  // A request larger than every kept block gets a new one.
  CurlFree(second);
  void* larger = CurlMalloc(3 * size);
  ASSERT_NE(larger, nullptr);
  EXPECT_NE(larger, first);
  EXPECT_EQ(CurlKeptBlockCount(), 1u);
  Fill(larger, 3 * size, 3);
  EXPECT_TRUE(Holds(larger, 3 * size, 3));
  CurlFree(larger);
  for (void* block : earlier) CurlFree(block);
}

TEST(CurlMemoryTest, TheStoreKeepsAFewBlocksAndTheSmallestThatFits) {
  std::vector<void*> earlier = DrainKeptBlocks();
  std::vector<void*> blocks;
  for (size_t i = 0; i < kCurlKeptBlocks + 2; ++i) {
    blocks.push_back(CurlMalloc(kCurlLargeBlock << i));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void* block : blocks) CurlFree(block);
  EXPECT_EQ(CurlKeptBlockCount(), kCurlKeptBlocks);  // the rest went back to the system

  // Of the kept blocks (kCurlLargeBlock << 0..3), a request just above the
  // smallest gets the second smallest.
  void* fit = CurlMalloc(kCurlLargeBlock + 1);
  EXPECT_EQ(fit, blocks[1]);
  CurlFree(fit);
  for (void* block : DrainKeptBlocks()) CurlFree(block);
  for (void* block : earlier) CurlFree(block);
}

TEST(CurlMemoryTest, ReallocKeepsTheContentAndSmallBlocksBehaveLikeMalloc) {
  // Growing from a small block to a large one and on keeps every byte.
  void* block = CurlMalloc(100);
  ASSERT_NE(block, nullptr);
  Fill(block, 100, 4);
  for (size_t size : {size_t{5000}, kCurlLargeBlock + 1, size_t{3} << 20}) {
    void* grown = CurlRealloc(block, size);
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(Holds(grown, 100, 4)) << size;
    block = grown;
  }
  // Shrinking within the block keeps it where it is.
  EXPECT_EQ(CurlRealloc(block, 200), block);
  EXPECT_TRUE(Holds(block, 100, 4));
  CurlFree(block);

  void* fresh = CurlRealloc(nullptr, 64);
  ASSERT_NE(fresh, nullptr);
  CurlFree(fresh);
  CurlFree(nullptr);

  char* copy = CurlStrdup("Grüße");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "Grüße");
  CurlFree(copy);

  auto* zeros = static_cast<uint8_t*>(CurlCalloc(kCurlLargeBlock, 2));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(std::memcmp(zeros, std::string(2 * kCurlLargeBlock, '\0').data(), 2 * kCurlLargeBlock),
            0);
  // A reused large block is cleared as well.
  Fill(zeros, 2 * kCurlLargeBlock, 5);
  CurlFree(zeros);
  zeros = static_cast<uint8_t*>(CurlCalloc(2, kCurlLargeBlock));
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(std::memcmp(zeros, std::string(2 * kCurlLargeBlock, '\0').data(), 2 * kCurlLargeBlock),
            0);
  CurlFree(zeros);

  EXPECT_EQ(CurlCalloc(SIZE_MAX / 2, 3), nullptr);  // the product overflows
  EXPECT_EQ(CurlMalloc(SIZE_MAX - 4), nullptr);
}

TEST(CurlMemoryTest, ThreadsShareTheStoreWithoutMixingBlocks) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 200; ++round) {
        const size_t size = (round % 3 == 0) ? 64 : kCurlLargeBlock << (round % 4);
        const auto seed = static_cast<uint8_t>(t * 31 + round);
        void* block = CurlMalloc(size);
        if (block == nullptr) {
          ++failures[t];
          continue;
        }
        Fill(block, size, seed);
        std::this_thread::yield();
        if (!Holds(block, size, seed)) ++failures[t];
        CurlFree(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace velmorin

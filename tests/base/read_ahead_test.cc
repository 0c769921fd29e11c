/*
 * Tests ReadAhead, which fills blocks from a wrapped ByteSource before the reader asks, and
 * WriteBehind, which drains written blocks to a ByteSink behind the writer. Helper sources and
 * sinks answer in limited pieces, fail after their bytes, or block until released. With them the
 * tests check that bytes keep their order across block, read and step sizes, and that a failure
 * arrives after the bytes before it. They also check that cancelling or stopping frees a side that
 * is waiting. A Stall is shared by a blocked source or sink and the test thread, which waits until
 * the stall is entered before it cancels or stops.
 */
#include "base/read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "tests/support/failing_sink.h"

namespace velmorin {
namespace {

using Clock = std::chrono::steady_clock;

// The i/251 term shifts the values once every 251 bytes, so the pattern does not repeat every 256
// bytes and a dropped, repeated or swapped run fails the comparison; for i = 251 the byte is (1757
// + 1) mod 256 = 222.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Lends from `source` until its end, consuming `step` bytes of each view.
Result<std::vector<uint8_t>> DrainByLending(ByteSource& source, size_t step) {
  std::vector<uint8_t> out;
  while (true) {
    // A view may hold more than step bytes; only step of them are taken, and the rest comes back
    // at the start of the next view.
    ASSIGN_OR_RETURN(std::span<const uint8_t> view, source.Lend(step));
    // An empty view is the end of the source; errors leave through ASSIGN_OR_RETURN.
    if (view.empty()) return out;
    const size_t n = std::min(view.size(), step);
    out.insert(out.end(), view.begin(), view.begin() + n);
    // Consume hands back only the bytes taken, so the next Lend starts right after them.
    source.Consume(n);
  }
}

// Reads into a buffer of step bytes until a read returns zero, the end; a failed read is returned
// as it is.
Result<std::vector<uint8_t>> DrainByReading(ByteSource& source, size_t step) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(step);
  while (true) {
    ASSIGN_OR_RETURN(size_t n, source.Read(buf));
    if (n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

// A source that answers its bytes in reads of at most `piece`, then fails
// with `error` instead of ending (when `error` is not OK).
class PiecewiseSource : public ByteSource {
 public:
  PiecewiseSource(std::vector<uint8_t> bytes, size_t piece, Status error = Status::Ok())
      : bytes_(std::move(bytes)), piece_(piece), error_(std::move(error)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Once the bytes are used up, a non-OK error_ comes back on this and every later read; with an
    // OK error_ the read returns 0, the end.
    if (pos_ == bytes_.size() && !error_.ok()) return error_;
    // Each read is capped by the buffer, the piece and what remains; for example piece 333, a
    // buffer of 1024 and 10000 bytes with pos_ at 9990 give 10.
    const size_t n = std::min({buf.size(), piece_, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t piece_;
  Status error_;
  size_t pos_ = 0;
};

// A source whose Read blocks until Interrupt(), then fails; a sink whose
// Write blocks likewise. They stand for a stalled network and a stalled
// disk.
class Stall {
 public:
  // Called by the blocked side: it records entry, wakes WaitEntered, then blocks until Release.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  // Lets the test wait until the other thread is really inside Wait, so cancelling or stopping
  // happens while it is blocked.
  void WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  // Release stays set, so a Wait that starts after it returns at once.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class StalledSource : public ByteSource {
 public:
  explicit StalledSource(Stall& stall) : stall_(stall) {}
  Result<size_t> Read(std::span<uint8_t>) override {
    stall_.Wait();
    return IoError("interrupted");
  }

 private:
  Stall& stall_;
};

class StalledSink : public ByteSink {
 public:
  explicit StalledSink(Stall& stall) : stall_(stall) {}
  // Reports success only once released; until then the block it was given stays busy.
  Status Write(std::span<const uint8_t>) override {
    stall_.Wait();
    return Status::Ok();
  }

 private:
  Stall& stall_;
};

struct PipeCase {
  const char* name;
  size_t size;
  size_t block_count;
  size_t block_size;
  size_t source_piece;  // largest read the wrapped source answers
  size_t step;          // what the consumer or producer asks for at once
};

// The cases cover an empty source, one-byte blocks, blocks smaller than the steps, steps crossing
// block ends, and 64 KiB steps over 256 KiB blocks with 17 bytes left over (5 * 65536 + 17 =
// 327697 bytes).
const PipeCase kPipeCases[] = {
    {"empty", 0, 2, 16, 16, 8},
    {"one_byte_blocks", 97, 1, 1, 5, 3},
    {"blocks_smaller_than_steps", 1000, 3, 7, 1000, 64},
    {"steps_across_blocks", 100000, 4, 4096, 1500, 3000},
    {"chunk_sized", 5 * 65536 + 17, 4, 262144, 16384, 65536},
};

TEST(ReadAheadTest, DeliversTheSourceInOrderByReadingAndLending) {
  for (const PipeCase& c : kPipeCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Pattern(c.size);
    // Each case is drained both ways, with a fresh source and ReadAhead each time, since a drain
    // runs the source to its end.
    for (bool lending : {false, true}) {
      SCOPED_TRACE(lending ? "lending" : "reading");
      PiecewiseSource source(bytes, c.source_piece);
      ReadAhead ahead(source, c.block_count, c.block_size, nullptr);
      Result<std::vector<uint8_t>> got =
          lending ? DrainByLending(ahead.source(), c.step) : DrainByReading(ahead.source(), c.step);
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      EXPECT_EQ(*got, bytes);
      // The end stays the end.
      uint8_t probe[1];
      EXPECT_EQ(ahead.source().Read(probe).value(), 0u);
    }
  }
}

TEST(WriteBehindTest, WritesEverythingInOrderByWritingAndLending) {
  for (const PipeCase& c : kPipeCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Pattern(c.size);
    for (bool lending : {false, true}) {
      SCOPED_TRACE(lending ? "lending" : "writing");
      MemorySink sink;
      {
        // A lent region may not exceed one block, so the lending step is capped at block_size;
        // blocks_smaller_than_steps thus lends 7 bytes at a time instead of 64.
        const size_t step = lending ? std::min(c.step, c.block_size) : c.step;
        // behind lives in an inner scope so that it is destroyed before sink.bytes() is compared.
        WriteBehind behind(sink, c.block_count, c.block_size, nullptr);
        for (size_t pos = 0; pos < bytes.size(); pos += step) {
          std::span<const uint8_t> piece(bytes.data() + pos, std::min(step, bytes.size() - pos));
          if (lending) {
            Result<std::span<uint8_t>> region = behind.Lend(piece.size());
            ASSERT_TRUE(region.ok()) << region.status().ToString();
            ASSERT_GE(region->size(), piece.size());
            std::copy(piece.begin(), piece.end(), region->begin());
            // Commit publishes only the piece.size() bytes copied in, even when the lent region is
            // larger.
            ASSERT_TRUE(behind.Commit(piece.size()).ok());
          } else {
            ASSERT_TRUE(behind.Write(piece).ok());
          }
        }
        ASSERT_TRUE(behind.Finish().ok());
        EXPECT_FALSE(behind.Write(Pattern(1)).ok()) << "a write after Finish must fail";
      }
      EXPECT_EQ(sink.bytes(), bytes);
    }
  }
}

// A source that fails after its bytes and tells when it has failed.
class FailingAfterSource : public PiecewiseSource {
 public:
  // With pieces of 333 bytes, 10000 bytes take 31 reads (30 of 333 and one of 10) before the read
  // that fails.
  FailingAfterSource(std::vector<uint8_t> bytes, Status error)
      : PiecewiseSource(std::move(bytes), 333, std::move(error)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    Result<size_t> n = PiecewiseSource::Read(buf);
    // Only the failing read sets failed_, and that read is the one after the bytes are used up.
    if (!n.ok()) {
      std::lock_guard<std::mutex> lock(mutex_);
      failed_ = true;
      changed_.notify_all();
    }
    return n;
  }
  void WaitFailed() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool failed_ = false;
};

// The bytes read before a failure still arrive (a container's header that
// came before a lost connection is still read), then the failure.
TEST(ReadAheadTest, ASourceFailureReachesTheReaderAfterTheBytesBeforeIt) {
  const std::vector<uint8_t> bytes = Pattern(10000);
  FailingAfterSource source(bytes, IoError("connection reset"));
  // Room for every read of the source (333 bytes each): everything is
  // queued before the reader starts.
  ReadAhead ahead(source, 32, 1024, nullptr);
  // Waits until the background reading has met the failure, so every byte and the error are queued
  // before the first read here.
  source.WaitFailed();
  std::vector<uint8_t> got;
  uint8_t buf[100];
  // n starts OK so that the loop runs, and when the loop ends it holds the first failed read.
  Result<size_t> n = size_t{0};
  while ((n = ahead.source().Read(buf)).ok()) {
    // A zero would mean the failure had been turned into an end.
    ASSERT_GT(*n, 0u) << "the end instead of the failure";
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(n.status().message(), "connection reset");
  // Every later read answers the same.
  EXPECT_EQ(ahead.source().Read(buf).status().message(), "connection reset");
}

TEST(WriteBehindTest, ASinkFailureReachesTheWriter) {
  const std::vector<uint8_t> bytes = Pattern(64 * 1024);
  FailingSink sink({.bytes = 10000}, IoError("disk full"));
  WriteBehind behind(sink, 2, 4096, nullptr);
  Status status;
  // The writer learns of the failure at a later write or at Finish.
  for (size_t pos = 0; pos < bytes.size() && status.ok(); pos += 1000) {
    status = behind.Write(std::span<const uint8_t>(bytes).subspan(pos, 1000));
  }
  // If every write was accepted before the failure surfaced, Finish has to report it.
  if (status.ok()) status = behind.Finish();
  EXPECT_EQ(status.message(), "disk full");
  // A second Finish repeats the failure instead of reporting success.
  EXPECT_EQ(behind.Finish().message(), "disk full");
}

TEST(ReadAheadTest, CancelEndsAWaitingReaderAndInterruptsTheSource) {
  Stall stall;
  StalledSource source(stall);
  CancelContextPtr ctx = CancelContext::Root();
  std::atomic<int> interrupts{0};
  // The interrupt counts its calls and releases the stall, standing for closing a connection under
  // a blocked read.
  ReadAhead ahead(source, 2, 64, ctx, [&] {
    ++interrupts;
    stall.Release();
  });
  // The reading thread must be blocked in the source before the cancel, or the test would not
  // cover a read in progress.
  stall.WaitEntered();
  // The cancel comes from another thread while this one waits in Read, which has to return
  // cancelled within two seconds.
  std::thread canceller([&] { ctx->Cancel(); });
  uint8_t buf[8];
  const Clock::time_point start = Clock::now();
  Result<size_t> n = ahead.source().Read(buf);
  canceller.join();
  EXPECT_TRUE(n.status().SameAs(CancelContext::ContextCancelled())) << n.status().ToString();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // After Stop the interrupt must have run at least once, whether the cancel or Stop set it off.
  ahead.Stop();
  EXPECT_GE(interrupts.load(), 1);
}

TEST(ReadAheadTest, StopBeforeTheEndInterruptsABlockedSource) {
  Stall stall;
  StalledSource source(stall);
  std::atomic<int> interrupts{0};
  {
    ReadAhead ahead(source, 2, 64, nullptr, [&] {
      ++interrupts;
      stall.Release();
    });
    // Destroying ahead while the source is blocked has to call the interrupt exactly once.
    stall.WaitEntered();
  }  // would hang here without the interrupt
  EXPECT_EQ(interrupts.load(), 1);
}

TEST(ReadAheadTest, StopAfterTheEndLeavesTheSourceAlone) {
  const std::vector<uint8_t> bytes = Pattern(300);
  // One read returns all 300 bytes, so the source has reached its end before Stop.
  PiecewiseSource source(bytes, 300);
  int interrupts = 0;
  ReadAhead ahead(source, 2, 1024, nullptr, [&] { ++interrupts; });
  ASSERT_EQ(DrainByReading(ahead.source(), 64).value(), bytes);
  ahead.Stop();
  EXPECT_EQ(interrupts, 0);
}

TEST(WriteBehindTest, CancelEndsAWriterWaitingForAFreeBlock) {
  Stall stall;
  StalledSink sink(stall);
  CancelContextPtr ctx = CancelContext::Root();
  // One block of 16 bytes, so after the first write the only block is held by the stalled sink.
  WriteBehind behind(sink, 1, 16, ctx);
  const std::vector<uint8_t> bytes = Pattern(16);
  ASSERT_TRUE(behind.Write(bytes).ok());  // one full block: the thread takes it and stalls
  stall.WaitEntered();
  std::thread canceller([&] { ctx->Cancel(); });
  const Clock::time_point start = Clock::now();
  Result<std::span<uint8_t>> region = behind.Lend(16);  // no free block until the stall ends
  canceller.join();
  EXPECT_TRUE(region.status().SameAs(CancelContext::ContextCancelled()))
      << region.status().ToString();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  stall.Release();
  // Finish after the cancel still reports the cancel, even though the stall has been released.
  EXPECT_TRUE(behind.Finish().SameAs(CancelContext::ContextCancelled()));
}

TEST(WriteBehindTest, RefusesARegionLargerThanABlock) {
  MemorySink sink;
  WriteBehind behind(sink, 2, 16, nullptr);
  // 17 is one byte more than a block, so Lend refuses with kInvalidArgument, and the refused call
  // leaves behind able to Finish with OK.
  EXPECT_EQ(behind.Lend(17).status().code(), StatusCode::kInvalidArgument);
  EXPECT_TRUE(behind.Finish().ok());
}

}  // namespace
}  // namespace velmorin

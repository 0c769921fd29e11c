#include "base/byte_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace velmorin {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Count(size_t n) {
  Bytes out(n);
  std::iota(out.begin(), out.end(), uint8_t{0});
  return out;
}

// Only reads, at most `piece` bytes at a time, then fails with `error_` once
// its bytes are out (when given one); counts the bytes it handed out.
class ReadOnlySource : public ByteSource {
 public:
  ReadOnlySource(Bytes data, size_t piece, Status error = Status::Ok())
      : data_(std::move(data)), piece_(piece), error_(std::move(error)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size() && !error_.ok()) return error_;
    const size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  size_t handed_out() const { return pos_; }

 private:
  Bytes data_;
  size_t piece_;
  Status error_;
  size_t pos_ = 0;
};

// Only writes; fails every write from number `fail_at` on.
class WriteOnlySink : public ByteSink {
 public:
  explicit WriteOnlySink(int fail_at = 1 << 30) : fail_at_(fail_at) {}
  Status Write(std::span<const uint8_t> data) override {
    if (writes_++ >= fail_at_) return IoError("voll");
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return Status::Ok();
  }
  const Bytes& bytes() const { return bytes_; }
  int writes() const { return writes_; }

 private:
  int fail_at_;
  int writes_ = 0;
  Bytes bytes_;
};

Bytes View(Result<std::span<const uint8_t>> view) {
  EXPECT_TRUE(view.ok());
  if (!view.ok()) return {};
  return Bytes(view->begin(), view->end());
}

Bytes Slice(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
}

TEST(ByteSourceLendTest, FallbackLendsWhatOneReadGivesAndLendsUnconsumedBytesAgain) {
  const Bytes data = Count(100);
  ReadOnlySource source(data, /*piece=*/30);

  EXPECT_EQ(View(source.Lend(50)), Slice(data, 0, 30));  // one read, at most a piece
  source.Consume(10);
  EXPECT_EQ(View(source.Lend(50)), Slice(data, 10, 20));  // the rest of that read again
  EXPECT_EQ(View(source.Lend(5)), Slice(data, 10, 5));    // never more than asked
  source.Consume(20);
  EXPECT_EQ(source.handed_out(), 30u);

  // Once every view is consumed, Read goes on right after them: the
  // fallback reads no more than it is asked for.
  EXPECT_EQ(View(source.Lend(7)), Slice(data, 30, 7));
  source.Consume(7);
  EXPECT_EQ(source.handed_out(), 37u);
  Bytes buf(100);
  Result<size_t> n = ReadFull(source, buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(Slice(buf, 0, *n), Slice(data, 37, 63));

  EXPECT_TRUE(View(source.Lend(50)).empty());  // the end
  EXPECT_TRUE(View(source.Lend(0)).empty());
}

TEST(ByteSourceLendTest, FallbackPassesReadErrorsOnAfterTheBytes) {
  const Status error = UnavailableError("weg");
  ReadOnlySource source(Count(10), /*piece=*/64, error);
  EXPECT_EQ(View(source.Lend(64)), Count(10));
  source.Consume(10);
  Result<std::span<const uint8_t>> failed = source.Lend(64);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.status().SameAs(error));
}

TEST(ByteSourceLendTest, FallbackCapsItsBuffer) {
  const Bytes data = Count(ByteSource::kMaxFallbackLend + 10);
  ReadOnlySource source(data, data.size());
  Result<std::span<const uint8_t>> view = source.Lend(data.size());
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->size(), ByteSource::kMaxFallbackLend);
}

TEST(MemorySourceLendTest, LendsItsOwnBytesAndSharesThePositionWithRead) {
  const Bytes data = Count(50);
  MemorySource source(data);
  Result<std::span<const uint8_t>> view = source.Lend(1000);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->data(), data.data());  // no copy
  EXPECT_EQ(view->size(), 50u);
  source.Consume(20);

  uint8_t buf[5];
  ASSERT_TRUE(source.Read(buf).ok());
  EXPECT_EQ(Bytes(buf, buf + 5), Slice(data, 20, 5));
  view = source.Lend(10);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->data(), data.data() + 25);
  EXPECT_EQ(view->size(), 10u);
  source.Consume(10);
  EXPECT_EQ(View(source.Lend(1000)).size(), 15u);
  source.Consume(15);
  EXPECT_TRUE(View(source.Lend(1000)).empty());
}

TEST(ByteSinkLendTest, FallbackCommitsThroughWriteAndAbandonsUncommittedRegions) {
  WriteOnlySink sink;
  Result<std::span<uint8_t>> region = sink.Lend(8);
  ASSERT_TRUE(region.ok());
  ASSERT_GE(region->size(), 8u);
  std::fill(region->begin(), region->end(), 0x11);
  EXPECT_EQ(sink.writes(), 0);  // nothing is written before the commit
  ASSERT_TRUE(sink.Commit(5).ok());
  EXPECT_EQ(sink.bytes(), Bytes(5, 0x11));

  region = sink.Lend(100);  // abandoned by the Write below
  ASSERT_TRUE(region.ok());
  std::fill(region->begin(), region->end(), 0x22);
  ASSERT_TRUE(sink.Write(Bytes(2, 0x33)).ok());
  region = sink.Lend(3);
  ASSERT_TRUE(region.ok());
  std::fill(region->begin(), region->end(), 0x44);
  ASSERT_TRUE(sink.Commit(3).ok());

  EXPECT_EQ(sink.bytes(), (Bytes{0x11, 0x11, 0x11, 0x11, 0x11, 0x33, 0x33, 0x44, 0x44, 0x44}));

  WriteOnlySink failing(/*fail_at=*/0);
  ASSERT_TRUE(failing.Lend(4).ok());
  EXPECT_EQ(failing.Commit(4).code(), StatusCode::kIoError);
}

TEST(MemorySinkLendTest, CommitsInPlaceAndShowsOnlyCommittedBytes) {
  MemorySink sink;
  ASSERT_TRUE(sink.Write(Bytes{1, 2}).ok());
  Result<std::span<uint8_t>> region = sink.Lend(4);
  ASSERT_TRUE(region.ok());
  ASSERT_EQ(region->size(), 4u);
  std::copy_n(Bytes{3, 4, 5, 6}.begin(), 4, region->begin());
  ASSERT_TRUE(sink.Commit(3).ok());
  EXPECT_EQ(sink.bytes(), (Bytes{1, 2, 3, 4, 5}));

  // An abandoned region shows nowhere: not in the accessors, not after a
  // Write, not under a new region.
  region = sink.Lend(10);
  ASSERT_TRUE(region.ok());
  std::fill(region->begin(), region->end(), 9);
  EXPECT_EQ(sink.bytes(), (Bytes{1, 2, 3, 4, 5}));
  region = sink.Lend(10);
  ASSERT_TRUE(region.ok());
  std::fill(region->begin(), region->end(), 8);
  ASSERT_TRUE(sink.Write(Bytes{7}).ok());
  EXPECT_EQ(sink.str(), std::string("\1\2\3\4\5\7"));

  // Many regions in a row, as a writer of frames lends them.
  MemorySink frames;
  Bytes expected;
  for (size_t i = 0; i < 200; ++i) {
    region = frames.Lend(1000 + i);
    ASSERT_TRUE(region.ok());
    for (size_t j = 0; j < region->size(); ++j) (*region)[j] = static_cast<uint8_t>(i + j);
    ASSERT_TRUE(frames.Commit(999 + i).ok());
    for (size_t j = 0; j < 999 + i; ++j) expected.push_back(static_cast<uint8_t>(i + j));
  }
  EXPECT_EQ(frames.bytes(), expected);
}

}  // namespace
}  // namespace velmorin

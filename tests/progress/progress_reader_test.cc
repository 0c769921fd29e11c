#include "progress/progress_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorin {
namespace {

// A source that serves `data` in pieces of at most `piece` bytes, then
// optionally fails, and runs a hook inside every read.
class ScriptedSource : public ByteSource {
 public:
  ScriptedSource(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads_;
    if (on_read_) on_read_();
    if (pos_ == data_.size() && fail_) return *fail_;
    size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int reads_ = 0;
  std::optional<Status> fail_;
  std::function<void()> on_read_;

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

std::unique_ptr<ProgressTracker> SilentTracker(const CancelContextPtr& ctx) {
  return std::make_unique<ProgressTracker>(EventEmitter(), "encrypt-progress", "encrypt", 10,
                                           SpeedDisplay::kHidden, ctx);
}

TEST(ProgressReaderTest, PassesBytesAndEndThroughAndCounts) {
  ScriptedSource source("abcdefghij", 4);
  auto ctx = CancelContext::Root();
  auto tracker = SilentTracker(ctx);
  progressReader reader(source, tracker.get(), ctx);
  std::string got;
  std::vector<uint8_t> buf(8);
  for (;;) {
    Result<size_t> n = reader.Read(buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(reinterpret_cast<char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, "abcdefghij");
  EXPECT_EQ(tracker->current(), 10);
}

// Lent views count only once consumed, and only as far as consumed; views
// of the wrapped source come through (a view lent again is not counted
// twice); after cancellation nothing is lent.
TEST(ProgressReaderTest, LentBytesCountWhenConsumed) {
  const std::string data = "abcdefghij";
  MemorySource source(data);
  auto ctx = CancelContext::Root();
  auto tracker = SilentTracker(ctx);
  progressReader reader(source, tracker.get(), ctx);

  Result<std::span<const uint8_t>> view = reader.Lend(6);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(view->data(), reinterpret_cast<const uint8_t*>(data.data()));  // no copy
  EXPECT_EQ(tracker->current(), 0);
  reader.Consume(4);
  EXPECT_EQ(tracker->current(), 4);
  view = reader.Lend(10);
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(std::string(view->begin(), view->end()), "efghij");
  reader.Consume(6);
  EXPECT_EQ(tracker->current(), 10);
  EXPECT_TRUE(reader.Lend(10)->empty());

  ctx->Cancel();
  EXPECT_TRUE(reader.Lend(1).status().SameAs(CancelContext::ContextCancelled()));
}

TEST(ProgressReaderTest, ErrorOfTheWrappedSourceIsReturnedUnchanged) {
  ScriptedSource source("ab", 8);
  const Status failure = IoError("disk on fire");
  source.fail_ = failure;
  progressReader reader(source, nullptr, nullptr);
  std::vector<uint8_t> buf(8);
  ASSERT_EQ(*reader.Read(buf), 2u);
  Result<size_t> n = reader.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.status().SameAs(failure));
}

TEST(ProgressReaderTest, RefusesToReadAfterCancellation) {
  ScriptedSource source("abcdef", 8);
  auto ctx = CancelContext::Root();
  auto tracker = SilentTracker(ctx);
  progressReader reader(source, tracker.get(), ctx);
  ctx->Cancel();
  std::vector<uint8_t> buf(8);
  Result<size_t> n = reader.Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.status().SameAs(CancelContext::ContextCancelled()));
  EXPECT_EQ(source.reads_, 0);
  EXPECT_EQ(tracker->current(), 0);
}

TEST(ProgressReaderTest, BytesReadWhileBeingCancelledAreDeliveredButNotCounted) {
  ScriptedSource source("abcdef", 8);
  auto ctx = CancelContext::Root();
  auto tracker = SilentTracker(ctx);
  source.on_read_ = [&] { ctx->Cancel(); };
  progressReader reader(source, tracker.get(), ctx);
  std::vector<uint8_t> buf(8);
  Result<size_t> n = reader.Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(tracker->current(), 0);
  EXPECT_FALSE(reader.Read(buf).ok());
}

}  // namespace
}  // namespace velmorin

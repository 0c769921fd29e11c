// GrowingFile: a reader that follows a file while it is written.
#include "engine/growing_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/file_ops.h"

namespace velmorin {
namespace {

using std::chrono::milliseconds;

// Fixture with a FileSink writer and a separate non-blocking FileSource reader on the same fresh
// temp file. One GrowingFile is shared by every sink and source built on them.
class GrowingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so each test works on its own file.
    path_ = std::filesystem::temp_directory_path().string() + "/velmorin-growing-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A leftover from an earlier run is removed first, because the file is made with CreateNew.
    std::filesystem::remove(path_);
    Result<FileSink> sink = FileSink::CreateNew(path_);
    ASSERT_TRUE(sink.ok());
    writer_.emplace(std::move(*sink));
    Result<UniqueFd> fd = OpenNonBlockingForReading(path_, /*no_follow=*/true);
    ASSERT_TRUE(fd.ok());
    reader_.emplace(std::move(*fd));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  // Reads what `source` gives until its end or a failure.
  static Result<std::string> ReadAll(GrowingFileSource& source) {
    std::string all;
    // The 7-byte buffer makes each written piece arrive over several reads.
    uint8_t buf[7];
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, source.Read(buf));
      if (n == 0) return all;
      all.append(reinterpret_cast<const char*>(buf), n);
    }
  }
  static Status Write(ByteSink& sink, const std::string& text) {
    return sink.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  std::string path_;
  std::optional<FileSink> writer_;
  std::optional<FileSource> reader_;
  GrowingFile growing_;
};

TEST_F(GrowingFileTest, TheReaderFollowsTheWriterToItsEnd) {
  GrowingFileSink sink(*writer_, growing_);
  GrowingFileSource source(*reader_, growing_, nullptr);
  ASSERT_TRUE(source.StartAt(0).ok());
  Result<std::string> read = std::string();
  // The reader starts before anything is written, so it must wait for data instead of taking the
  // empty file as its end.
  std::thread reading([&] { read = ReadAll(source); });
  for (const char* piece : {"first ", "second ", "third"}) {
    ASSERT_TRUE(Write(sink, piece).ok());
    // The pause lets the reader catch up and wait between pieces.
    std::this_thread::sleep_for(milliseconds(5));
  }
  // The test joins the reader only after this, expecting it to reach its end once the writing is
  // marked finished with success.
  growing_.Finish(Status::Ok());
  reading.join();
  ASSERT_TRUE(read.ok()) << read.status().ToString();
  EXPECT_EQ(*read, "first second third");

  // From an offset on, once written.
  ASSERT_TRUE(source.StartAt(6).ok());
  Result<std::string> rest = ReadAll(source);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "second third");
}

TEST_F(GrowingFileTest, ARestartOrAFailureEndsTheReader) {
  GrowingFileSink sink(*writer_, growing_);
  GrowingFileSource source(*reader_, growing_, nullptr);
  ASSERT_TRUE(source.StartAt(0).ok());
  ASSERT_TRUE(Write(sink, "old content").ok());
  uint8_t buf[64];
  Result<size_t> old = source.Read(buf);
  ASSERT_TRUE(old.ok());
  ASSERT_EQ(*old, 11u);
  // After Restart the next read fails with RewrittenError rather than giving stale or new bytes.
  sink.Restart();
  Result<size_t> after = source.Read(buf);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.status().SameAs(GrowingFile::RewrittenError()));

  // A reader of the new content sees the writing's failure once it has
  // what was written.
  ASSERT_TRUE(source.StartAt(0).ok());
  ASSERT_TRUE(Write(sink, "new").ok());
  growing_.Finish(IoError("disk full"));
  // The 3 bytes written before the failure are still delivered, and the failure comes on the
  // following read.
  Result<size_t> fresh = source.Read(buf);
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(*fresh, 3u);
  Result<size_t> failed = source.Read(buf);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "disk full");
  // WaitFinished with no context reports the writing's failure.
  EXPECT_FALSE(growing_.WaitFinished(nullptr).ok());
}

TEST_F(GrowingFileTest, ACancelWakesAWaitingReaderAtOnce) {
  CancelContextPtr ctx = CancelContext::Root();
  GrowingFileSource source(*reader_, growing_, ctx);
  ASSERT_TRUE(source.StartAt(0).ok());
  // Seeded with an ok value, so only the reader's own result can make it fail.
  Result<size_t> read = size_t{99};
  std::chrono::steady_clock::time_point woke;
  std::thread reading([&] {
    uint8_t buf[8];
    read = source.Read(buf);
    woke = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(milliseconds(50));  // into the wait (or not: either way)
  const auto cancelled = std::chrono::steady_clock::now();
  // Cancelled from another thread while the reader may be blocked, and the reader must answer
  // ContextCancelled.
  ctx->Cancel();
  reading.join();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.status().SameAs(CancelContext::ContextCancelled()));
  EXPECT_LT(woke - cancelled, std::chrono::seconds(2));  // the latency is measured in bench/
  // Nothing finished the writing, so waiting with the cancelled context also ends with
  // ContextCancelled.
  EXPECT_TRUE(growing_.WaitFinished(ctx).status().SameAs(CancelContext::ContextCancelled()));
}

}  // namespace
}  // namespace velmorin

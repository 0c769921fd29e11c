#include "server/http/live_uploads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "server/common/clock.h"
#include "server/store/disk_store.h"
#include "tests/support/temp_folder.h"

namespace velmorin::server {
namespace {

const std::string kToken(64, 'a');

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class LiveUploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DiskStore::Open((std::filesystem::path(tmp_.path()) / "data").string(),
                                  DiskStoreOptions{}, clock_);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    store_ = std::move(opened).value();
    auto begun = store_->BeginUpload();
    ASSERT_TRUE(begun.ok());
    pending_ = std::move(begun).value();
    live_ = uploads_.Begin(kToken, pending_->OpenReader());
    ASSERT_NE(live_, nullptr);
  }

  void Write(const std::string& data) {
    ASSERT_TRUE(pending_->Write(Bytes(data)).ok());
    live_->Grew(pending_->size());
  }

  // Completes and commits the upload, as the upload's request does.
  void Commit() {
    live_->Complete();
    ASSERT_TRUE(pending_->Commit(kToken).ok());
    ASSERT_TRUE(live_->Committed(*store_).ok());
  }

  bool Stored() {
    Result<bool> exists = store_->Exists(kToken);
    return exists.ok() && *exists;
  }

  TempFolder tmp_{"velmorin-live-"};
  ManualClock clock_{1'000'000};
  std::unique_ptr<DiskStore> store_;
  std::unique_ptr<PendingUpload> pending_;
  LiveUploads uploads_;
  std::shared_ptr<LiveUpload> live_;
};

TEST_F(LiveUploadsTest, ReaderFollowsTheBytesAndIsWokenAsTheyArrive) {
  Write("header");
  char buf[16] = {};
  ASSERT_EQ(live_->ReadAt(0, buf, 6), 6);
  EXPECT_EQ(std::string(buf, 6), "header");
  std::atomic<int> woken{0};
  ASSERT_TRUE(live_->WaitBeyond(6, [&woken] { ++woken; }));
  EXPECT_FALSE(live_->WaitBeyond(2, [] {}));  // there is more already
  Write("body");
  EXPECT_EQ(woken.load(), 1);
  ASSERT_EQ(live_->ReadAt(6, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "body");
  // An end wakes whoever waits, and nobody waits afterwards.
  ASSERT_TRUE(live_->WaitBeyond(10, [&woken] { ++woken; }));
  live_->Failed();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(live_->Look().state, LiveUpload::State::kFailed);
  EXPECT_FALSE(live_->WaitBeyond(10, [] {}));
  // A failed upload is no longer found.
  auto attached = uploads_.Attach(kToken, false);
  ASSERT_TRUE(attached.ok());
  EXPECT_EQ(*attached, nullptr);
}

TEST_F(LiveUploadsTest, OneConsumingReaderAtATimePreviewsAlways) {
  ASSERT_TRUE(uploads_.Attach(kToken, true).ok());
  auto second = uploads_.Attach(kToken, true);
  EXPECT_EQ(second.status().code(), StatusCode::kNotFound);
  auto preview = uploads_.Attach(kToken, false);
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(*preview, live_);
  // A consumer that leaves early lets the next one in.
  ASSERT_TRUE(live_->EndConsumer(false).ok());
  EXPECT_TRUE(uploads_.Attach(kToken, true).ok());
  // Another upload of the token while this one runs is not followed.
  auto other = store_->BeginUpload();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(uploads_.Begin(kToken, (*other)->OpenReader()), nullptr);
}

// A client may close as soon as it has the container's last byte, before
// the upload's commit: the transfer is consumed at the commit all the same,
// and nobody else gets it in between.
TEST_F(LiveUploadsTest, ConsumerDoneBeforeTheCommitConsumesAtTheCommit) {
  Write("container");
  ASSERT_TRUE(uploads_.Attach(kToken, true).ok());
  live_->Complete();
  ASSERT_TRUE(live_->EndConsumer(true).ok());
  EXPECT_EQ(uploads_.Attach(kToken, true).status().code(), StatusCode::kNotFound);
  ASSERT_TRUE(pending_->Commit(kToken).ok());
  ASSERT_TRUE(live_->Committed(*store_).ok());
  EXPECT_FALSE(Stored());
}

TEST_F(LiveUploadsTest, ConsumerAttachedAtTheCommitHoldsTheClaim) {
  struct Case {
    bool delivered;
    bool stored_after;
  };
  bool first = true;
  for (Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.delivered);
    if (!first) SetUp();  // a new upload of the token
    first = false;
    Write("container");
    ASSERT_TRUE(uploads_.Attach(kToken, true).ok());
    Commit();
    // Claimed for the attached reader: no download takes it meanwhile.
    EXPECT_EQ(store_->Claim(kToken, 0).status().code(), StatusCode::kNotFound);
    ASSERT_TRUE(live_->EndConsumer(c.delivered).ok());
    EXPECT_EQ(Stored(), c.stored_after);
    if (c.stored_after) {
      ASSERT_TRUE(store_->Delete(kToken).ok());
    }
  }
}

TEST_F(LiveUploadsTest, WaitForBeginWakesAtTheBeginOrAfterTheLimit) {
  const std::string other(64, 'b');
  std::atomic<int> woken{0};
  EXPECT_FALSE(uploads_.WaitForBegin(kToken, std::chrono::seconds(5), [] {}));  // runs already
  ASSERT_TRUE(uploads_.WaitForBegin(other, std::chrono::seconds(30), [&woken] { ++woken; }));
  auto begun = store_->BeginUpload();
  ASSERT_TRUE(begun.ok());
  ASSERT_NE(uploads_.Begin(other, (*begun)->OpenReader()), nullptr);
  EXPECT_EQ(woken.load(), 1);
  const std::string unknown(64, 'c');
  ASSERT_TRUE(uploads_.WaitForBegin(unknown, std::chrono::milliseconds(50), [&woken] { ++woken; }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (woken.load() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(woken.load(), 2);
}

}  // namespace
}  // namespace velmorin::server

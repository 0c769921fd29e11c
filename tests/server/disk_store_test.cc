/*
 * Checks the disk transfer store end to end, using a fresh store in a temporary data folder and a
 * manual clock that the tests advance in seconds. Uploads are staged in an incoming folder and
 * become visible only on commit. A claim gives one downloader a transfer, and only a consume
 * removes it; a reclaim thread empties the file once no reader holds it. Age-based expiry, the
 * byte quota, resumable uploads held in a partial folder, cleanup on reopen and refusal of
 * malformed tokens each have a test.
 */
#include "server/store/disk_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "server/common/clock.h"
#include "tests/support/temp_folder.h"

namespace velmorin::server {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'a');
const std::string kOther(64, 'b');

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

class DiskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }
  // The old store is dropped first so its destructor, which waits for the reclaim thread, finishes
  // before another store opens the same folder. The default options give a 100-second transfer TTL
  // and a quota field of zero.
  void Reopen(DiskStoreOptions options = {100, 0}) {
    store_.reset();
    auto opened = DiskStore::Open(dir_.string(), options, clock_);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    store_ = std::move(opened).value();
  }
  Status Put(const std::string& token, const std::string& data) {
    auto upload = store_->BeginUpload();
    if (!upload.ok()) return upload.status();
    // A failed write returns here and the upload is dropped unfinished, which discards its staged
    // bytes.
    RETURN_IF_ERROR((*upload)->Write(Bytes(data)));
    return (*upload)->Commit(token);
  }
  size_t Count(const std::string& sub) {
    // Counts entries in one subfolder of the store. Opening the store must have created that
    // subfolder, or the iterator throws.
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_ / sub), {}));
  }

  TempFolder tmp_{"velmorin-store-"};
  const fs::path dir_ = fs::path(tmp_.path()) / "data";
  ManualClock clock_{1'000'000};
  std::unique_ptr<DiskStore> store_;
};

TEST_F(DiskStoreTest, UploadIsInvisibleUntilCommitAndDiscardedWhenDropped) {
  auto upload = store_->BeginUpload();
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE((*upload)->Write(Bytes("partial")).ok());
  EXPECT_FALSE(store_->Exists(kToken).value());
  EXPECT_EQ(store_->Open(kToken).status().code(), StatusCode::kNotFound);
  // The unfinished upload already has a file in incoming, yet neither Exists nor Open can see it.
  EXPECT_EQ(Count("incoming"), 1u);
  upload->reset();
  EXPECT_EQ(Count("incoming"), 0u);
  EXPECT_EQ(store_->UsedBytes(), 0);

  ASSERT_TRUE(Put(kToken, "whole").ok());
  auto stream = store_->Open(kToken);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(stream->size, 5);
  EXPECT_EQ(ReadAll(stream->fd.get()), "whole");
  EXPECT_EQ(store_->UsedBytes(), 5);
}

TEST_F(DiskStoreTest, CommitNeverReplacesAStoredTransfer) {
  ASSERT_TRUE(Put(kToken, "first").ok());
  // The refused commit must also discard its staged copy, leaving the stored five bytes as the
  // only usage.
  EXPECT_TRUE(Put(kToken, "second").SameAs(TransferExistsError()));
  auto stream = store_->Open(kToken);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(ReadAll(stream->fd.get()), "first");
  EXPECT_EQ(Count("incoming"), 0u);
  EXPECT_EQ(store_->UsedBytes(), 5);
}

TEST_F(DiskStoreTest, ClaimIsExclusiveAndOnlyConsumeDeletes) {
  ASSERT_TRUE(Put(kToken, "data").ok());
  auto first = store_->Claim(kToken, 0);
  ASSERT_TRUE(first.ok());
  // While the first claim lives, a second claim is answered as not found, not as busy.
  EXPECT_EQ(store_->Claim(kToken, 0).status().code(), StatusCode::kNotFound);
  EXPECT_TRUE(store_->Open(kToken).ok());  // a preview still works
  first->reset();                          // broken off: released, kept
  auto second = store_->Claim(kToken, 0);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(ReadAll((*second)->stream().fd.get()), "data");
  ASSERT_TRUE((*second)->Consume().ok());
  second->reset();
  EXPECT_EQ(store_->Claim(kToken, 0).status().code(), StatusCode::kNotFound);
  // After Consume and the claim's drop, the transfer is gone and its bytes are no longer counted.
  EXPECT_EQ(store_->UsedBytes(), 0);
}

TEST_F(DiskStoreTest, ExpiryByAgeOnOpenAndBySweep) {
  ASSERT_TRUE(Put(kToken, "a").ok());
  clock_.Advance(50);
  ASSERT_TRUE(Put(kOther, "bb").ok());
  clock_.Advance(49);  // kToken is 99 s old, ttl 100 s
  EXPECT_TRUE(store_->Open(kToken).ok());
  clock_.Advance(1);
  // At 100 s the age equals the TTL, so expiry starts at age >= TTL. This open also removes the
  // transfer, which leaves the sweep below nothing to do.
  EXPECT_EQ(store_->Open(kToken).status().code(), StatusCode::kNotFound);
  EXPECT_FALSE(store_->Exists(kToken).value());
  EXPECT_EQ(store_->Expire(), 0);  // already removed by the open
  // The claim is a temporary released at the end of this statement, so the later sweep meets an
  // unclaimed kOther, by then 100 s old.
  EXPECT_TRUE(store_->Claim(kOther, 0).ok());
  clock_.Advance(50);
  EXPECT_EQ(store_->Expire(), 1);
  EXPECT_EQ(Count("transfers"), 0u);
  EXPECT_EQ(store_->UsedBytes(), 0);
}

TEST_F(DiskStoreTest, ExpiredButUnsweptTokenCanBeUploadedAgain) {
  ASSERT_TRUE(Put(kToken, "old").ok());
  clock_.Advance(200);
  // The old copy is 200 s old but was neither opened nor swept. The commit treats it as absent,
  // and usage drops its three bytes, leaving four.
  ASSERT_TRUE(Put(kToken, "new!").ok());
  auto stream = store_->Open(kToken);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(ReadAll(stream->fd.get()), "new!");
  EXPECT_EQ(store_->UsedBytes(), 4);
}

TEST_F(DiskStoreTest, ConsumeDoesNotDeleteAReplacement) {
  ASSERT_TRUE(Put(kToken, "old").ok());
  auto claim = store_->Claim(kToken, 0);
  ASSERT_TRUE(claim.ok());
  clock_.Advance(200);
  EXPECT_EQ(store_->Expire(), 1);  // expired while being downloaded
  ASSERT_TRUE(Put(kToken, "newer").ok());
  // Consuming the old claim must not reach the newer transfer stored under the same token.
  EXPECT_TRUE((*claim)->Consume().ok());
  claim->reset();
  Reopen();  // lets the reclaim thread finish
  auto stream = store_->Open(kToken);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(ReadAll(stream->fd.get()), "newer");
}

TEST_F(DiskStoreTest, ConsumedFileIsEmptiedButAReleasedOneIsNot) {
  ASSERT_TRUE(Put(kToken, "consumed").ok());
  ASSERT_TRUE(Put(kOther, "released").ok());
  auto consumed = store_->Claim(kToken, 0);
  auto released = store_->Claim(kOther, 0);
  ASSERT_TRUE(consumed.ok() && released.ok());
  UniqueFd consumed_fd(::dup((*consumed)->stream().fd.get()));
  UniqueFd released_fd(::dup((*released)->stream().fd.get()));
  ASSERT_TRUE((*consumed)->Consume().ok());
  consumed->reset();
  released->reset();
  store_.reset();  // waits for the reclaim thread
  struct stat st;
  ASSERT_EQ(::fstat(consumed_fd.get(), &st), 0);
  // Consumed: truncated to zero and unlinked, so no name is left for it in the store.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_nlink, 0u);
  ASSERT_EQ(::fstat(released_fd.get(), &st), 0);
  // Released: still all eight bytes of "released", and still present after the reopen below.
  EXPECT_EQ(st.st_size, 8);
  Reopen();
  EXPECT_FALSE(store_->Exists(kToken).value());
  EXPECT_TRUE(store_->Exists(kOther).value());
}

// Waits up to 5 s for the file open at `fd` to be emptied.
bool EmptiedSoon(int fd) {
  // Polls every 10 ms, up to 500 times, because emptying happens on the reclaim thread.
  for (int i = 0; i < 500; ++i) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(DiskStoreTest, ConsumedFileIsEmptiedOnlyOnceItsLastReaderLetGo) {
  ASSERT_TRUE(Put(kToken, "previewed").ok());
  auto preview = store_->Open(kToken);
  ASSERT_TRUE(preview.ok());
  auto claim = store_->Claim(kToken, 0);
  ASSERT_TRUE(claim.ok());
  UniqueFd claimed_fd(::dup((*claim)->stream().fd.get()));
  ASSERT_TRUE((*claim)->Consume().ok());
  claim->reset();
  // The consumed transfer disappears from the store at once, even though the preview still holds
  // it open.
  EXPECT_FALSE(store_->Exists(kToken).value());

  // A transfer consumed later, with no other reader, is emptied; the reclaim
  // thread takes them in order, so the first one's turn has passed too.
  ASSERT_TRUE(Put(kOther, "alone").ok());
  auto other = store_->Claim(kOther, 0);
  ASSERT_TRUE(other.ok());
  UniqueFd other_fd(::dup((*other)->stream().fd.get()));
  ASSERT_TRUE((*other)->Consume().ok());
  other->reset();
  ASSERT_TRUE(EmptiedSoon(other_fd.get()));

  // The preview still reads the full content after the consume, because the file is not emptied
  // while it is open.
  EXPECT_EQ(ReadAll(preview->fd.get()), "previewed");
  preview->reader.reset();
  // Dropping the preview's reader is what lets the claimed file be emptied.
  EXPECT_TRUE(EmptiedSoon(claimed_fd.get()));
}

TEST_F(DiskStoreTest, QuotaRefusesWritesAndCountsSurviveRestart) {
  Reopen({100, 10});
  // Six of ten bytes are now used. A further five would make eleven, so Write itself refuses them,
  // before any commit.
  ASSERT_TRUE(Put(kToken, "123456").ok());
  auto upload = store_->BeginUpload();
  ASSERT_TRUE(upload.ok());
  EXPECT_TRUE((*upload)->Write(Bytes("12345")).SameAs(StorageFullError()));
  upload->reset();
  EXPECT_EQ(store_->UsedBytes(), 6);
  Reopen({100, 10});
  // Usage is rebuilt from disk on reopen. Adding four reaches exactly ten and is allowed, so the
  // quota limit is inclusive.
  EXPECT_EQ(store_->UsedBytes(), 6);
  EXPECT_TRUE(Put(kOther, "1234").ok());
}

// A resumable upload's bytes held after a cut: hidden, counted against the
// quota across a restart, taken over by one continuation of exactly their
// size, and removed by the sweep once their own TTL has run out.
TEST_F(DiskStoreTest, HeldUploadIsHiddenCountedTakenOnceAndExpires) {
  DiskStoreOptions options{100, 0};
  // Held bytes get their own TTL, separate from the 100 s TTL of stored transfers.
  options.partial_ttl_seconds = 30;
  Reopen(options);
  auto first = store_->BeginResumableUpload(kToken, 0);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Write(Bytes("abcdef")).ok());
  // While it runs, the token's upload is busy to questions and to others.
  EXPECT_TRUE(store_->HeldUpload(kToken).status().SameAs(UploadBusyError()));
  EXPECT_TRUE(store_->BeginResumableUpload(kToken, 0).status().SameAs(UploadBusyError()));
  ASSERT_TRUE((*first)->Hold().ok());
  first->reset();
  EXPECT_EQ(store_->HeldUpload(kToken).value(), 6);
  EXPECT_FALSE(store_->Exists(kToken).value());
  EXPECT_EQ(store_->Open(kToken).status().code(), StatusCode::kNotFound);
  EXPECT_EQ(store_->Claim(kToken, 0).status().code(), StatusCode::kNotFound);

  Reopen(options);
  EXPECT_EQ(store_->UsedBytes(), 6);
  // A continuation must start at exactly the held size, six, so five is refused. A token with
  // nothing held is answered as not found.
  EXPECT_TRUE(store_->BeginResumableUpload(kToken, 5).status().SameAs(UploadOffsetError()));
  EXPECT_EQ(store_->BeginResumableUpload(kOther, 6).status().code(), StatusCode::kNotFound);
  auto second = store_->BeginResumableUpload(kToken, 6);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(store_->HeldUpload(kToken).status().SameAs(UploadBusyError()));
  ASSERT_TRUE((*second)->Write(Bytes("gh")).ok());
  ASSERT_TRUE((*second)->Commit(kToken).ok());
  second->reset();
  auto stream = store_->Open(kToken);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(ReadAll(stream->fd.get()), "abcdefgh");
  EXPECT_EQ(store_->UsedBytes(), 8);
  // The commit takes over the held bytes, leaving the partial folder empty and usage at the eight
  // committed bytes.
  EXPECT_EQ(Count("partial"), 0u);

  auto third = store_->BeginResumableUpload(kOther, 0);
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE((*third)->Write(Bytes("xyz")).ok());
  ASSERT_TRUE((*third)->Hold().ok());
  third->reset();
  // At 29 s the held bytes survive the sweep. At 30 s they are removed and their three bytes leave
  // the usage count.
  clock_.Advance(29);
  store_->Expire();
  EXPECT_EQ(store_->HeldUpload(kOther).value(), 3);
  clock_.Advance(1);
  store_->Expire();
  EXPECT_EQ(store_->HeldUpload(kOther).status().code(), StatusCode::kNotFound);
  EXPECT_EQ(Count("partial"), 0u);
  EXPECT_EQ(store_->UsedBytes(), 8);
}

TEST_F(DiskStoreTest, RestartRemovesLeftoversAndExpiredTransfers) {
  ASSERT_TRUE(Put(kToken, "kept").ok());
  clock_.Advance(60);
  ASSERT_TRUE(Put(kOther, "young").ok());
  std::ofstream(dir_ / "incoming" / "crashed.part") << "partial";
  clock_.Advance(60);  // kToken is now 120 s old
  Reopen();
  // Reopening removes the crashed upload's leftover in incoming and the transfer past its 100 s
  // TTL. It keeps kOther, 60 s old, whose five bytes are the only usage.
  EXPECT_EQ(Count("incoming"), 0u);
  EXPECT_FALSE(store_->Exists(kToken).value());
  EXPECT_TRUE(store_->Exists(kOther).value());
  EXPECT_EQ(store_->UsedBytes(), 5);
}

TEST_F(DiskStoreTest, InvalidTokensNameNothing) {
  // A real file next to the store's folders, so a path-like token would have something to reach.
  fs::create_directories(dir_ / "secret");
  std::ofstream(dir_ / "secret" / "x") << "x";
  for (const std::string& token : {std::string("../secret/x"), std::string(64, 'A'),
                                   std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    SCOPED_TRACE(token);
    EXPECT_EQ(store_->Open(token).status().code(), StatusCode::kNotFound);
    EXPECT_EQ(store_->Claim(token, 0).status().code(), StatusCode::kNotFound);
    // Tokens that are path-like, uppercase, 63 characters long, made of 'g' or empty are refused
    // by every call, and none of them touches a file.
    EXPECT_FALSE(store_->Delete(token).ok());
    EXPECT_FALSE(Put(token, "x").ok());
  }
  EXPECT_TRUE(fs::exists(dir_ / "secret" / "x"));
  EXPECT_EQ(Count("transfers"), 0u);
  EXPECT_EQ(Count("incoming"), 0u);
}

}  // namespace
}  // namespace velmorin::server

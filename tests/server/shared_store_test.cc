/*
 * Tests SharedStore, which layers claims and quota from a shared service over a DiskStore; here
 * the service is FakeShared, which keeps held claims, reserved and used bytes, and per-token sizes
 * and times in memory. Each test opens a fresh disk store in a folder named after the process and
 * the test. One fake is wired in as both claim service and quota. Uploads go through Put, which
 * writes 64 KiB blocks and commits. The tests then check the fake's counters, the status codes
 * returned while the fake is down, and how ReconcileQuota brings the shared counts back in line
 * with the files on disk.
 */
#include "server/shared/shared_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "server/common/clock.h"
#include "server/shared/quota_reconciler.h"
#include "server/store/disk_store.h"

namespace velmorin::server {
namespace {

namespace fs = std::filesystem;

// Two distinct 64-character tokens; the tests below build further tokens of the same length from a
// single repeated character.
const std::string kToken(64, 'a');
const std::string kOther(64, 'b');

// Claims and quota as a shared store keeps them, in memory; `down` makes
// every call fail as an unreachable store does.
struct FakeShared : ClaimService, SharedQuota {
  // The handle that Acquire returns; destroying it erases its token from `held`, so a claim lasts
  // exactly as long as this object, which must not outlive the FakeShared it refers to.
  class Lease : public ClaimLease {
   public:
    Lease(FakeShared& shared, std::string token) : shared_(shared), token_(std::move(token)) {}
    ~Lease() override { shared_.held.erase(token_); }

   private:
    FakeShared& shared_;
    const std::string token_;
  };

  // A token already in `held` is refused with NotFound, so to the caller a busy token looks like a
  // missing one; only a token that was free gets a lease.
  Result<std::unique_ptr<ClaimLease>> Acquire(const std::string& token) override {
    if (down) return UnavailableError("down");
    if (!held.insert(token).second) return NotFoundError("held");
    return std::unique_ptr<ClaimLease>(new Lease(*this, token));
  }
  // Admits a reservation only while used + reserved + bytes stays within limit; with limit 3 MiB +
  // 1000 and 3 MiB used, 1000 more bytes fit and 1001 give StorageFull.
  Status Reserve(int64_t bytes) override {
    if (down) return UnavailableError("down");
    if (used + reserved + bytes > limit) return StorageFullError();
    reserved += bytes;
    return Status::Ok();
  }
  // Ignores `down` and never fails, so an upload that was refused or broken off can always hand
  // its reservation back.
  Status Unreserve(int64_t bytes) override {
    reserved -= bytes;
    return Status::Ok();
  }
  // Moves the commit's reservation out of `reserved` and adds the final size to `used`; the two
  // amounts are applied separately because a reservation need not equal the stored size.
  Status Stored(const std::string& token, int64_t size, int64_t reserved_bytes,
                int64_t now) override {
    reserved -= reserved_bytes;
    stored[token] = size;
    created[token] = now;
    used += size;
    return Status::Ok();
  }
  // Unknown tokens are ignored, so a second removal of the same token subtracts nothing.
  Status Removed(const std::string& token) override {
    if (auto it = stored.find(token); it != stored.end()) {
      used -= it->second;
      stored.erase(it);
    }
    return Status::Ok();
  }
  // Expiry is not modelled: no entry is ever reported expired.
  Result<int> ExpireBefore(int64_t) override { return 0; }
  // Returns the tokens of the batch that have no counted entry; `lookups_fail` makes only this
  // call fail, modelling a reconcile pass that cannot finish its listing.
  Result<std::vector<std::string>> Uncounted(const std::vector<std::string>& tokens) override {
    if (down || lookups_fail) return UnavailableError("down");
    std::vector<std::string> missing;
    for (const std::string& token : tokens) {
      if (stored.count(token) == 0) missing.push_back(token);
    }
    return missing;
  }
  // Counts a token at most once: when an entry already exists it answers false and changes
  // nothing, so a sweep cannot double-count a transfer its committer already counted.
  Result<bool> CountStored(const std::string& token, int64_t size, int64_t time) override {
    if (down) return UnavailableError("down");
    if (stored.count(token) != 0) return false;
    stored[token] = size;
    created[token] = time;
    used += size;
    return true;
  }
  // Hands every counted entry, as token and counting time, to the callback in one single page.
  Status ListCounted(const std::function<void(const CountedPage&)>& page) override {
    if (down) return UnavailableError("down");
    CountedPage entries;
    for (const auto& [token, size] : stored) entries.emplace_back(token, created[token]);
    page(entries);
    return Status::Ok();
  }
  // Ignores the interval; the test decides through `reconcile_due` whether a sweep runs.
  Result<bool> ReconcileDue(std::chrono::seconds) override { return reconcile_due; }

  bool down = false;
  // Quota in bytes: `limit` is the cap Reserve checks, `used` the sum of counted sizes, `reserved`
  // what uploads in progress hold.
  int64_t limit = 0;
  int64_t used = 0;
  int64_t reserved = 0;
  // Tokens whose leases are still alive.
  std::set<std::string> held;
  // Counted transfers: token to size here, and token to counting time in `created`.
  std::map<std::string, int64_t> stored;
  std::map<std::string, int64_t> created;
  bool reconcile_due = false;
  bool lookups_fail = false;  // Uncounted only
};

class SharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel binaries and separate tests apart; removing the
    // folder first clears what an aborted earlier run left.
    dir_ = fs::temp_directory_path() /
           ("velmorin-shared-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    DiskStoreOptions options{3600, 0};
    // The SharedStore below is given the same fake twice, as claim service and as quota, plus the
    // shared clock and 3600; the tests also write to disk_ directly past it.
    options.shared_folder = true;
    auto opened = DiskStore::Open(dir_.string(), options, clock_);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    disk_ = std::move(opened).value();
    store_ = std::make_unique<SharedStore>(*disk_, shared_, shared_, clock_, 3600);
  }
  void TearDown() override {
    // The SharedStore goes first because it holds a reference to disk_, then the disk store, then
    // its folder.
    store_.reset();
    disk_.reset();
    fs::remove_all(dir_);
  }
  // Writes `size` bytes in writes of 64 KiB, as the server does, and commits.
  Status Put(const std::string& token, int64_t size) {
    auto upload = store_->BeginUpload();
    if (!upload.ok()) return upload.status();
    std::vector<uint8_t> block(64 * 1024, 'x');
    // Each write is at most one 64 KiB block: 3 MiB is 48 full writes, 1001 bytes one short write.
    for (int64_t done = 0; done < size;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size()));
      RETURN_IF_ERROR((*upload)->Write({block.data(), n}));
      done += static_cast<int64_t>(n);
    }
    return (*upload)->Commit(token);
  }

  // Starts at 1'000'000; only Advance moves it, so file and count times are exact.
  ManualClock clock_{1'000'000};
  FakeShared shared_;
  fs::path dir_;
  std::unique_ptr<DiskStore> disk_;
  std::unique_ptr<SharedStore> store_;
};

// The limit leaves exactly 1000 bytes after 3 MiB: 1001 more bytes are refused and the reservation
// returns to 0, 1000 fit. Consuming kToken's claim drops its count, and deleting kOther brings
// used back to 0.
TEST_F(SharedStoreTest, QuotaIsFilledExactlyAndFollowsTheTransfers) {
  shared_.limit = 3 * 1024 * 1024 + 1000;
  ASSERT_TRUE(Put(kToken, 3 * 1024 * 1024).ok());  // blocks larger than what is left
  EXPECT_EQ(shared_.used, 3 * 1024 * 1024);
  EXPECT_EQ(shared_.reserved, 0);
  EXPECT_TRUE(Put(kOther, 1001).SameAs(StorageFullError()));
  EXPECT_EQ(shared_.reserved, 0);  // the refused upload gave its bytes back
  ASSERT_TRUE(Put(kOther, 1000).ok());

  auto claim = store_->Claim(kToken, 0);
  ASSERT_TRUE(claim.ok()) << claim.status().message();
  ASSERT_TRUE((*claim)->Consume().ok());
  EXPECT_EQ(shared_.stored, (std::map<std::string, int64_t>{{kOther, 1000}}));
  ASSERT_TRUE(store_->Delete(kOther).ok());
  EXPECT_EQ(shared_.used, 0);
}

// A claim is held as long as its handle lives: a second claim on the same token is NotFound until
// the first handle is gone, and the transfer stays stored.
TEST_F(SharedStoreTest, ClaimIsHeldUntilReleasedAndNotKeptForMissingTransfers) {
  shared_.limit = 1 << 20;
  ASSERT_TRUE(Put(kToken, 100).ok());
  {
    auto first = store_->Claim(kToken, 0);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(store_->Claim(kToken, 0).status().code(), StatusCode::kNotFound);
  }
  // Released with the broken-off download: claimable again, still stored.
  EXPECT_TRUE(store_->Claim(kToken, 0).ok());
  // A token never stored is NotFound and leaves no lease behind in `held`.
  EXPECT_EQ(store_->Claim(kOther, 0).status().code(), StatusCode::kNotFound);
  EXPECT_TRUE(shared_.held.empty());
  EXPECT_TRUE(store_->Exists(kToken).value());
}

// While the fake is down, claims and uploads fail as Unavailable instead of NotFound or
// StorageFull; once it is back, the stored transfer can be claimed again.
TEST_F(SharedStoreTest, UnreachableSharedStateIsUnavailableNotMissingOrFull) {
  shared_.limit = 1 << 20;
  ASSERT_TRUE(Put(kToken, 100).ok());
  shared_.down = true;
  EXPECT_EQ(store_->Claim(kToken, 0).status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(Put(kOther, 100).code(), StatusCode::kUnavailable);
  EXPECT_TRUE(store_->Open(kToken).ok());  // previews read the store only
  shared_.down = false;
  EXPECT_TRUE(store_->Claim(kToken, 0).ok());
  // The upload refused while down left nothing on disk.
  EXPECT_FALSE(store_->Exists(kOther).value());
}

// An instance that dies between a commit and counting it, or between a
// removal and subtracting it, leaves the shared count wrong; a sweep brings
// it back in line with the store now and then.
TEST_F(SharedStoreTest, ReconcilingCountsWhatACrashLeftUncountedAndForgetsWhatIsGone) {
  shared_.limit = 1 << 20;
  // Committed, never counted: written to the disk store past the quota.
  const auto commit_uncounted = [this](const std::string& token) {
    auto upload = disk_->BeginUpload();
    ASSERT_TRUE(upload.ok());
    std::vector<uint8_t> bytes(300, 'x');
    ASSERT_TRUE((*upload)->Write(bytes).ok());
    ASSERT_TRUE((*upload)->Commit(token).ok());
  };
  commit_uncounted(kToken);
  ASSERT_TRUE(Put(kOther, 200).ok());
  // kToken's file and kOther's count carry this time; 120 seconds pass before any sweep.
  const int64_t uploaded = clock_.NowSeconds();
  clock_.Advance(120);
  // Removed, still counted; one counted a moment ago, which the listing
  // need not show; one being committed right now, whose count is its
  // committer's to write.
  const std::string gone(64, 'c');
  const std::string fresh(64, 'd');
  const std::string committing(64, 'e');
  // gone is counted 600 seconds back with no file; fresh is counted now with no file; committing
  // is on disk but not counted. used is now 200 + 1000 + 50 = 1250.
  ASSERT_TRUE(shared_.CountStored(gone, 1000, clock_.NowSeconds() - 600).ok());
  ASSERT_TRUE(shared_.CountStored(fresh, 50, clock_.NowSeconds()).ok());
  commit_uncounted(committing);
  const std::map<std::string, int64_t> before = shared_.stored;

  store_->Expire();  // not due: nothing changes
  EXPECT_EQ(shared_.stored, before);

  shared_.reconcile_due = true;
  // With a sweep due, kToken is counted at 300 with its file's time, gone is forgotten, fresh is
  // kept and committing stays uncounted: used = 1250 + 300 - 1000 = 550.
  store_->Expire();
  EXPECT_EQ(shared_.stored,
            (std::map<std::string, int64_t>{{kToken, 300}, {kOther, 200}, {fresh, 50}}));
  EXPECT_EQ(shared_.used, 550);
  EXPECT_EQ(shared_.created[kToken], uploaded);  // the file's time

  // A second pass with a cut-off 60 seconds back finds nothing to count or forget, since the first
  // sweep already matched the counts to the disk.
  auto again = ReconcileQuota(*disk_, shared_, clock_.NowSeconds() - 60, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->counted, 0);
  EXPECT_EQ(again->forgotten, 0);
  // Close to its expiry a transfer is left to expiry, which may have
  // subtracted it already.
  shared_.stored.erase(kToken);
  shared_.used -= 300;
  // kToken's count was taken away by hand; with the last argument one second past kToken's upload
  // time, this pass leaves kToken uncounted.
  again = ReconcileQuota(*disk_, shared_, clock_.NowSeconds() - 60, uploaded + 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->counted, 0);
}

// The lookup of uncounted tokens fails while gone is still counted: the pass reports Unavailable
// and forgets nothing, so used stays 100 + 1000 = 1100.
TEST_F(SharedStoreTest, ReconcilingForgetsNothingWhenTheListingWasNotWhole) {
  shared_.limit = 1 << 20;
  ASSERT_TRUE(Put(kToken, 100).ok());
  const std::string gone(64, 'c');
  ASSERT_TRUE(shared_.CountStored(gone, 1000, clock_.NowSeconds() - 600).ok());
  shared_.lookups_fail = true;
  auto counts = ReconcileQuota(*disk_, shared_, clock_.NowSeconds() - 60, 0);
  EXPECT_EQ(counts.status().code(), StatusCode::kUnavailable);
  EXPECT_EQ(shared_.stored.count(gone), 1u);
  EXPECT_EQ(shared_.used, 1100);
}

}  // namespace
}  // namespace velmorin::server

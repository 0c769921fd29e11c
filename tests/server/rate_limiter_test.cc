#include "server/shared/rate_limiter.h"

#include <gtest/gtest.h>

#include "server/common/clock.h"

namespace velmorin::server {
namespace {

TEST(RateLimiterTest, CountsEachKindPerAddressWithinTheWindow) {
  ManualClock clock(1000);
  RateLimiter limiter({/*uploads=*/2, /*downloads=*/3, /*misses=*/0, /*window_seconds=*/300},
                      clock);
  EXPECT_EQ(limiter.Admit("a", RequestKind::kUpload), 0);
  EXPECT_EQ(limiter.Admit("a", RequestKind::kUpload), 0);
  clock.Advance(100);
  EXPECT_EQ(limiter.Admit("a", RequestKind::kUpload), 200);  // seconds left in the window
  EXPECT_EQ(limiter.Admit("a", RequestKind::kUpload), 200);  // refusals are not counted
  // Downloads and other addresses have counts of their own.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.Admit("a", RequestKind::kDownload), 0);
  EXPECT_GT(limiter.Admit("a", RequestKind::kDownload), 0);
  EXPECT_EQ(limiter.Admit("b", RequestKind::kUpload), 0);
  clock.Advance(200);  // the window of "a" ends
  EXPECT_EQ(limiter.Admit("a", RequestKind::kUpload), 0);
  EXPECT_EQ(limiter.Admit("a", RequestKind::kDownload), 0);
}

TEST(RateLimiterTest, MissesBlockDownloadsButNotUploads) {
  ManualClock clock(0);
  RateLimiter limiter({/*uploads=*/0, /*downloads=*/0, /*misses=*/2, /*window_seconds=*/60}, clock);
  limiter.RecordMiss("a");
  EXPECT_EQ(limiter.Admit("a", RequestKind::kDownload), 0);
  limiter.RecordMiss("a");
  EXPECT_EQ(limiter.Admit("a", RequestKind::kDownload), 60);
  EXPECT_EQ(limiter.Admit("a", RequestKind::kUpload), 0);  // 0 means no limit
  EXPECT_EQ(limiter.Admit("b", RequestKind::kDownload), 0);
  clock.Advance(60);
  limiter.Prune();
  EXPECT_EQ(limiter.Admit("a", RequestKind::kDownload), 0);
}

}  // namespace
}  // namespace velmorin::server

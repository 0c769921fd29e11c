/*
 * Tests Status identity, where SameAs holds only for copies of one error object while operator==
 * compares code and message, and ASSIGN_OR_RETURN, which unwraps a Result or returns its error
 * early.
 */
#include "base/status.h"

#include <gtest/gtest.h>

namespace velmorin {
namespace {

const Status& FixedError() {
  static const Status kError(StatusCode::kDataLoss, "broken");
  return kError;
}

Result<int> Half(int v) {
  if (v % 2) return InvalidArgumentError("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  ASSIGN_OR_RETURN(int half, Half(v));
  return Half(half);
}

TEST(StatusTest, FixedErrorsCompareByIdentity) {
  Status copy = FixedError();
  Status lookalike(StatusCode::kDataLoss, "broken");
  EXPECT_TRUE(copy.SameAs(FixedError()));
  EXPECT_FALSE(lookalike.SameAs(FixedError()));
  EXPECT_EQ(lookalike, FixedError());
  EXPECT_TRUE(Status::Ok().SameAs(Status()));
}

TEST(StatusTest, AssignOrReturnPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3, so the second Half fails with "odd".
  Result<int> r = Quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "odd");
  EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument);
}

}  // namespace
}  // namespace velmorin

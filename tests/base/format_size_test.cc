/*
 * Checks formatFileSize against a table of byte counts: zero, a negative, each unit boundary, a
 * rounding tie and the int64_t maximum.
 */
#include "base/format_size.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmorin {
namespace {

TEST(FormatFileSizeTest, Table) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {-1, "-1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: the tie goes to the even tenth
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {int64_t{5} << 40, "5.0 TB"},
      {std::numeric_limits<int64_t>::max(), "8.0 EB"},
  };
  for (const auto& c : cases) {
    // Labels any failure with its byte count, because every row shares the one EXPECT below.
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(formatFileSize(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace velmorin

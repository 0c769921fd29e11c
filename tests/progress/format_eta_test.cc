#include "progress/format_eta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmorin {
namespace {

TEST(FormatEtaTest, Table) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, "00:00"},
      {7, "00:07"},
      {59.99, "00:59"},
      {60, "01:00"},
      {725, "12:05"},
      {3599.9, "59:59"},
      {3600, "01:00:00"},
      {3725.9, "01:02:05"},
      {2592000, "720:00:00"},
      {-1, "--:--"},
      {-0.001, "--:--"},
      {2592000.5, "--:--"},
      {2592001, "--:--"},
      {std::numeric_limits<double>::infinity(), "--:--"},
      {std::nan(""), "--:--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(formatETA(c.seconds), c.text);
  }
}

}  // namespace
}  // namespace velmorin

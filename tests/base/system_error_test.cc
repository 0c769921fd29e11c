/*
 * Tests that ErrnoError builds its message from the action, the optional path and the strerror
 * text, and that without an errno argument it uses the current errno.
 */
#include "base/system_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmorin {
namespace {

TEST(ErrnoErrorTest, NamesWhatPathAndTheSystemsText) {
  const Status st = ErrnoError("remove", "/tmp/x", ENOENT);
  EXPECT_EQ(st.code(), StatusCode::kIoError);
  EXPECT_EQ(st.message(), std::string("remove /tmp/x: ") + std::strerror(ENOENT));

  errno = EACCES;
  const Status last = ErrnoError("open");
  EXPECT_EQ(last.message(), std::string("open: ") + std::strerror(EACCES));
}

}  // namespace
}  // namespace velmorin

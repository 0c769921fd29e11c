/*
 * Tests LastPathElement and JoinPath, with expectations that switch on whether
 * build::kPathSeparators holds a backslash, so one test body covers both POSIX and Windows builds.
 */
#include "base/path_element.h"

#include <gtest/gtest.h>

#include <string>

#include "base/build_config.h"

namespace velmorin {
namespace {

TEST(LastPathElementTest, Table) {
  const struct {
    const char* path;
    const char* element;
  } cases[] = {
      {"", "."},      {"/", "/"},      {"///", "/"},    {"file", "file"},           {"a/b", "b"},
      {"/a/b/", "b"}, {"/a/b//", "b"}, {"/top", "top"}, {"dir/.hidden", ".hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(LastPathElement(c.path), c.element) << c.path;
}

TEST(JoinPathTest, AddsTheSystemsSeparatorOnlyWhereNoneEnds) {
  // The first entry of kPathSeparators is taken as the separator that JoinPath inserts.
  const std::string sep(1, build::kPathSeparators[0]);
  EXPECT_EQ(JoinPath("", "a"), "a");
  EXPECT_EQ(JoinPath("/tmp", "a"), "/tmp" + sep + "a");
  EXPECT_EQ(JoinPath("/tmp/", "a"), "/tmp/a");
  // A backslash ends a name on POSIX systems and separates on Windows.
  EXPECT_EQ(JoinPath("x\\", "a"), sep == "/" ? "x\\/a" : "x\\a");
}

TEST(LastPathElementTest, BackslashSeparatesOnWindowsOnly) {
  // A backslash among the separators marks a Windows build, and the expectations below choose
  // their answer from it.
  const bool windows = std::string(build::kPathSeparators).find('\\') != std::string::npos;
  EXPECT_EQ(LastPathElement("C:\\Users\\Grüße\\"), windows ? "Grüße" : "C:\\Users\\Grüße\\");
  EXPECT_EQ(LastPathElement("a/b\\c"), windows ? "c" : "b\\c");
}

}  // namespace
}  // namespace velmorin

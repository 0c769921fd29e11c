#include "base/path_element.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmorin

/*
 * Tests OpenFileSet, a set of open file paths: Of builds it from a given list and Scan from the
 * open files it finds, including this process's. InUse accepts a path that is in the set or a
 * folder containing one, comparing whole path elements.
 */
#include "cleanup/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace velmorin {
namespace {

namespace fs = std::filesystem;

TEST(OpenFileSetTest, AFolderIsInUseOnlyThroughWhatIsInsideIt) {
  const OpenFileSet set = OpenFileSet::Of(
      {"/tmp/transfer_1.zip", "/tmp/velmorin_wv2_ab/Default/db", "/tmp/velmorin_wv2_c"});
  struct Case {
    const char* path;
    bool in_use;
  };
  const Case cases[] = {
      {"/tmp/transfer_1.zip", true},
      {"/tmp/transfer_1.zi", false},
      {"/tmp/transfer_1.zip.part", false},
      {"/tmp/velmorin_wv2_ab", true},
      {"/tmp/velmorin_wv2_ab/Default", true},
      {"/tmp/velmorin_wv2_a", false},  // a longer name is not inside it
      {"/tmp/velmorin_wv2_c", true},   // the folder itself held open
      {"/tmp/velmorin_wv2_d", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(set.InUse(c.path), c.in_use);
  }
}

TEST(OpenFileSetTest, ScanSeesThisProcesssOpenFiles) {
  const TempFolder tmp("open_files_test_");
  ASSERT_FALSE(tmp.path().empty());
  // The canonical path is used because paths are compared as text with those the scan found.
  const fs::path dir = fs::canonical(tmp.path());
  std::ofstream(dir / "held") << "x";
  std::ofstream(dir / "closed") << "x";
  int fd = ::open((dir / "held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The set is a snapshot: closing the descriptor afterwards does not change what it holds.
  const OpenFileSet set = OpenFileSet::Scan();
  ::close(fd);
  EXPECT_TRUE(set.InUse((dir / "held").string()));
  EXPECT_FALSE(set.InUse((dir / "closed").string()));
  // The folder is in use through the held file inside it.
  EXPECT_TRUE(set.InUse(dir.string()));
}

}  // namespace
}  // namespace velmorin

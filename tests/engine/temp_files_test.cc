/*
 * Checks the temporary-file helpers: the names TransferTempPath hands out, the exclusive creation
 * done by CreateExclusiveFile, and the removal a TempFileGuard performs when it leaves scope.
 * Names are matched against TestTempDir, which the shared test environment has made the system's
 * temporary folder.
 */
#include "engine/temp_files.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <regex>

#include "tests/engine/transfer_test_util.h"

namespace velmorin {
namespace {

TEST(TempFiles, NamesLieInTheTemporaryFolderAndDiffer) {
  std::string a = TransferTempPath("transfer_enc_", ".bin");
  std::string b = TransferTempPath("transfer_enc_", ".bin");
#ifdef _WIN32
  std::replace(a.begin(), a.end(), '\\', '/');  // the system's separators
#endif
  EXPECT_TRUE(std::regex_match(a, std::regex(TestTempDir() + "/transfer_enc_[0-9]{19}\\.bin")))
      << a;
  EXPECT_NE(a, b);
}

TEST(TempFiles, CreationIsExclusivePrivateAndFollowsNoLink) {
#ifdef _WIN32
  GTEST_SKIP() << "checks POSIX mode bits and a planted POSIX symbolic link; base's "
                  "FileOpsTest covers CreateNewFile on Windows";
#else
  const std::string path = TestWorkDir() + "/exclusive.bin";
  Result<UniqueFd> fd = CreateExclusiveFile(path);
  ASSERT_TRUE(fd.ok()) << fd.status().ToString();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(CreateExclusiveFile(path).ok());  // the name exists

  // A planted link, even one to a missing file, is neither followed nor replaced.
  const std::string victim = TestWorkDir() + "/victim.txt";
  const std::string link = TestWorkDir() + "/planted.bin";
  // The link's target does not exist, so a create that followed the link would make victim.txt
  // appear.
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_FALSE(CreateExclusiveFile(link).ok());
  EXPECT_FALSE(FileExists(victim));
  ::unlink(link.c_str());
  ::unlink(path.c_str());
#endif
}

TEST(TempFiles, GuardRemovesTheNameAtOnceUnlessDisarmed) {
  const std::string removed = TestWorkDir() + "/removed.bin";
  const std::string kept = TestWorkDir() + "/kept.bin";
  {
    Result<UniqueFd> a = CreateExclusiveFile(removed);
    Result<UniqueFd> b = CreateExclusiveFile(kept);
    ASSERT_TRUE(a.ok() && b.ok());
    // Both guards are destroyed when this block ends; only the one still armed removes its file.
    TempFileGuard remove, keep;
    remove.Arm(removed, a->get());
    keep.Arm(kept, b->get());
    keep.Disarm();
    (void)a->reset();  // the guard's own descriptor keeps the file until removal
    EXPECT_TRUE(FileExists(removed));
  }
  // Some systems show a removal a little later, so ExistsOnceSettled polls before it decides.
  EXPECT_FALSE(ExistsOnceSettled(removed));
  EXPECT_TRUE(FileExists(kept));
  std::filesystem::remove(kept);
}

}  // namespace
}  // namespace velmorin

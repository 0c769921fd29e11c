/*
 * Tests ChooseSavePath, which picks the file a download goes to from an optional path given by the
 * user and the name the sender supplied. It also tests SaveTarget::Reserve, which creates the
 * target empty before the download and removes it when the target is destroyed, unless Keep was
 * called. Each test works in its own temporary folder: Path joins a name onto it, and Write and
 * Read move whole files in binary mode.
 */
#include "cli/save_target.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"

namespace velmorin::cli {
namespace {

namespace fs = std::filesystem;

class SaveTargetTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // tmp_ is declared before dir_ and so is built first; dir_ reads tmp_.path() when it is
  // initialized.
  TempFolder tmp_{"velmorin-cli-target-"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(SaveTargetTest, ChoosesTheSendersCleanNameOrTheGivenPath) {
  fs::create_directory(Path("inbox"));
  // Path parts and leading dots are stripped from the sender's name: "../../.bashrc" becomes
  // "bashrc" in the current folder, and a name made only of dots falls back to "download".
  EXPECT_EQ(ChooseSavePath(std::nullopt, "../../.bashrc"), "bashrc");
  EXPECT_EQ(ChooseSavePath(std::nullopt, "..bashrc"), "bashrc");
  EXPECT_EQ(ChooseSavePath(std::nullopt, "..."), "download");
  EXPECT_EQ(ChooseSavePath(Path("inbox"), ".profile"), Path("inbox/profile"));
  EXPECT_EQ(ChooseSavePath(Path(".hidden"), "report.pdf"), Path(".hidden"));
  EXPECT_EQ(ChooseSavePath(std::nullopt, "Fotos.zip"), "Fotos.zip");
  EXPECT_EQ(ChooseSavePath(std::nullopt, ".."), "download");
  // An absolute sender path keeps only its last part, and a trailing slash on the folder still
  // joins cleanly.
  EXPECT_EQ(ChooseSavePath(Path("inbox"), "/etc/passwd"), Path("inbox/passwd"));
  // ESC is dropped while the printable rest of the sequence stays.
  EXPECT_EQ(ChooseSavePath(Path("inbox") + "/", "a\x1b[2Jb.txt"), Path("inbox/a[2Jb.txt"));
  // A name Windows refuses is made valid, on every system.
  EXPECT_EQ(ChooseSavePath(std::nullopt, "na<me>&\"x.bin"), "na_me_&_x.bin");
  // The trailing space is trimmed, and a device name such as NUL gets "_" added before its
  // extension. ".con" loses its dot, then becomes "con_" in the same way.
  EXPECT_EQ(ChooseSavePath(Path("inbox"), "NUL.txt "), Path("inbox/NUL_.txt"));
  EXPECT_EQ(ChooseSavePath(std::nullopt, ".con"), "con_");
  // Not an existing folder: the path as given, whatever the sender's name.
  EXPECT_EQ(ChooseSavePath(Path("copy.bin"), "report.pdf"), Path("copy.bin"));
  // A path the user gives keeps even the characters Windows refuses. Only sender names are
  // rewritten.
  EXPECT_EQ(ChooseSavePath(Path("a<b>:c."), "report.pdf"), Path("a<b>:c."));
}

TEST_F(SaveTargetTest, NewFileIsReservedAndRemovedUnlessKept) {
  {
    // With kRefuse the file is created at once and empty, and leaving the scope without Keep
    // removes it again.
    Result<SaveTarget> target = SaveTarget::Reserve(Path("new.bin"), Overwrite::kRefuse);
    ASSERT_TRUE(target.ok()) << target.status().message();
    EXPECT_TRUE(fs::exists(Path("new.bin")));
    EXPECT_EQ(fs::file_size(Path("new.bin")), 0u);
  }
  EXPECT_FALSE(fs::exists(Path("new.bin")));

  {
    Result<SaveTarget> target = SaveTarget::Reserve(Path("kept.bin"), Overwrite::kRefuse);
    ASSERT_TRUE(target.ok());
    Write(target->path(), "downloaded");
    // Keep leaves the downloaded content in place when the target is destroyed.
    target->Keep();
  }
  EXPECT_EQ(Read(Path("kept.bin")), "downloaded");

  // Another program's file that took the name meanwhile is not the
  // reservation, and stays.
  {
    Result<SaveTarget> target = SaveTarget::Reserve(Path("taken.bin"), Overwrite::kRefuse);
    ASSERT_TRUE(target.ok());
    // The reserved file is replaced under the same name. Destruction must tell that this is not
    // the file it created and leave it.
    fs::remove(Path("taken.bin"));
    Write(Path("taken.bin"), "another program's file");
  }
  EXPECT_EQ(Read(Path("taken.bin")), "another program's file");
}

TEST_F(SaveTargetTest, ExistingNamesAreRefusedWithoutForceAndNeverRemoved) {
  Write(Path("old.txt"), "precious");
  ASSERT_EQ(symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);

  for (const char* name : {"old.txt", "dangling"}) {
    SCOPED_TRACE(name);
    Result<SaveTarget> refused = SaveTarget::Reserve(Path(name), Overwrite::kRefuse);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.status().message().find("already exists; use --force"), std::string::npos);
  }
  EXPECT_EQ(Read(Path("old.txt")), "precious");
  EXPECT_FALSE(fs::exists(Path("nowhere")));

  {
    // kAllow accepts an existing file without truncating it, and destruction does not remove a
    // file the reservation did not create.
    Result<SaveTarget> forced = SaveTarget::Reserve(Path("old.txt"), Overwrite::kAllow);
    ASSERT_TRUE(forced.ok());
  }  // a failed download leaves a file it did not create where it was
  EXPECT_EQ(Read(Path("old.txt")), "precious");
}

TEST_F(SaveTargetTest, UnwritableTargetsAreFoundBeforeTheDownload) {
  fs::create_directory(Path("folder"));
  // Missing parent folders are not created, and a folder is never a writable target, even with
  // kAllow. Both are rejected at reservation with "cannot write '<path>'".
  const std::pair<std::string, Overwrite> cases[] = {
      {Path("missing/dir/file.bin"), Overwrite::kRefuse},
      {Path("folder"), Overwrite::kAllow},
  };
  for (const auto& [path, overwrite] : cases) {
    SCOPED_TRACE(path);
    Result<SaveTarget> target = SaveTarget::Reserve(path, overwrite);
    ASSERT_FALSE(target.ok());
    EXPECT_NE(target.status().message().find("cannot write '" + path + "'"), std::string::npos)
        << target.status().message();
  }
  EXPECT_TRUE(fs::is_directory(Path("folder")));
}

}  // namespace
}  // namespace velmorin::cli

// File information and operations, on every platform through the same
// calls: names outside ASCII (and outside any ANSI code page), paths longer
// than Windows' MAX_PATH, exclusive creation, renames, truncation.
#include "base/file_ops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "base/file_info.h"
#include "base/temp_dir.h"

namespace velmorin {
namespace {

// Umlauts, CJK, Cyrillic and an emoji (a surrogate pair in UTF-16).
const std::string kForeign =
    "Gr\xC3\xBC\xC3\x9F\x65 \xE5\x90\x8D\xE5\x89\x8D \xD0\x96 \xF0\x9F\x98\x80";

// Each test gets its own folder, named from a random number and a process-wide counter, so runs in
// parallel or in sequence never meet leftovers; TearDown removes the folder with everything it
// holds.
class FileOpsTest : public testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> tmp = TempDir();
    ASSERT_TRUE(tmp.ok()) << tmp.status().ToString();
    static std::atomic<int> counter{0};
    dir_ = *tmp + "/velmorin_file_ops_" + std::to_string(std::random_device{}()) + "_" +
           std::to_string(counter++);
    ASSERT_TRUE(MakeFolder(dir_));
  }
  void TearDown() override { RemoveAll(dir_); }

  static bool MakeFolder(const std::string& path) { return CreateFolder(path).ok(); }
  static void RemoveAll(const std::string& path) {
    // This examines without following links, so a link is removed itself and its target is left
    // alone; errors are ignored, and cleanup removes what it can.
    Result<FileInfo> info = GetFileInfo(path, false);
    if (!info.ok()) return;
    if (info->is_folder()) {
      // Children go first, since only an empty folder can be removed.
      if (Result<std::vector<std::string>> names = ListFolder(path); names.ok()) {
        for (const std::string& name : *names) RemoveAll(path + "/" + name);
      }
      (void)RemoveEmptyFolder(path);
    } else {
      (void)RemoveFile(path);
    }
  }

  static void WriteFile(const std::string& path, const std::string& content) {
    // CreateNewFile creates exclusively, so a taken name fails here. An ASSERT in this helper
    // returns only from the helper, and the calling test keeps running.
    Result<UniqueFd> fd = CreateNewFile(path, 0600);
    ASSERT_TRUE(fd.ok()) << fd.status().ToString();
    ASSERT_TRUE(
        WriteToFd(fd->get(), {reinterpret_cast<const uint8_t*>(content.data()), content.size()})
            .ok());
  }

  static std::string ReadFile(const std::string& path) {
    Result<FileSource> source = FileSource::Open(path);
    EXPECT_TRUE(source.ok()) << source.status().ToString();
    if (!source.ok()) return "";
    std::string out;
    uint8_t buf[4096];
    // This reads until end of file or the first error; after an error it returns what it had,
    // which the test sees as a content mismatch.
    for (;;) {
      Result<size_t> n = source->Read(buf);
      if (!n.ok() || *n == 0) break;
      out.append(reinterpret_cast<const char*>(buf), *n);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(FileOpsTest, ForeignNamesRoundTripThroughCreateListAndExamine) {
  const std::string path = dir_ + "/" + kForeign + ".txt";
  WriteFile(path, "inhalt");

  Result<std::vector<std::string>> names = ListFolder(dir_);
  ASSERT_TRUE(names.ok()) << names.status().ToString();
  // The fresh folder holds exactly this one name, spelled as it was written.
  EXPECT_EQ(*names, std::vector<std::string>{kForeign + ".txt"});
  Result<FileInfo> info = GetFileInfo(path, /*follow_links=*/false);
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  EXPECT_TRUE(info->is_regular());
  // 6 is the byte count of "inhalt".
  EXPECT_EQ(info->size, 6);
  EXPECT_EQ(ReadFile(path), "inhalt");
}

TEST_F(FileOpsTest, PathsLongerThanMaxPathWork) {
  std::string deep = dir_;
  // Each round adds a segment of 40 letters plus the foreign name and creates that folder before
  // the next one, until the path passes 300 characters, beyond the 260 of MAX_PATH.
  while (deep.size() < 300) {
    deep += "/" + std::string(40, 'd') + kForeign;
    ASSERT_TRUE(MakeFolder(deep)) << deep.size();
  }
  const std::string file = deep + "/file.bin";
  WriteFile(file, "x");
  EXPECT_EQ(ReadFile(file), "x");
  ASSERT_TRUE(RenameNoReplace(file, deep + "/renamed.bin").ok());
  Result<FileInfo> info = GetFileInfo(deep + "/renamed.bin", true);
  ASSERT_TRUE(info.ok()) << info.status().ToString();
  EXPECT_EQ(info->size, 1);
  // After the rename, the old name no longer exists.
  EXPECT_EQ(GetFileInfo(file, true).status().code(), StatusCode::kNotFound);
  Result<std::string> real = ResolvePath(deep + "/renamed.bin");
  ASSERT_TRUE(real.ok()) << real.status().ToString();
  // The resolved path is still over the limit.
  EXPECT_GT(real->size(), 300u);
  EXPECT_TRUE(real->ends_with("renamed.bin")) << *real;
}

TEST_F(FileOpsTest, CreateNewFileRefusesAnExistingNameAndSaysSo) {
  const std::string path = dir_ + "/taken";
  WriteFile(path, "old");
  bool taken = false;
  // `taken` separates a name that exists from other failures; for the missing parent it starts
  // true, so the test sees it set to false.
  Result<UniqueFd> again = CreateNewFile(path, 0600, &taken);
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(taken);
  EXPECT_EQ(ReadFile(path), "old");

  bool missing_folder_taken = true;
  EXPECT_FALSE(CreateNewFile(dir_ + "/no/such/folder", 0600, &missing_folder_taken).ok());
  EXPECT_FALSE(missing_folder_taken);
}

TEST_F(FileOpsTest, RenamesReplaceOnlyWhenAsked) {
  WriteFile(dir_ + "/a", "A");
  WriteFile(dir_ + "/b", "B");
  bool taken = false;
  // A refused rename leaves both files, and `b` keeps its content.
  EXPECT_FALSE(RenameNoReplace(dir_ + "/a", dir_ + "/b", &taken).ok());
  EXPECT_TRUE(taken);
  EXPECT_EQ(ReadFile(dir_ + "/b"), "B");
  ASSERT_TRUE(RenameReplacing(dir_ + "/a", dir_ + "/b").ok());
  EXPECT_EQ(ReadFile(dir_ + "/b"), "A");
  EXPECT_EQ(GetFileInfo(dir_ + "/a", false).status().code(), StatusCode::kNotFound);
  // Over nothing, a replacing rename is a plain one.
  ASSERT_TRUE(RenameReplacing(dir_ + "/b", dir_ + "/c").ok());
  EXPECT_EQ(ReadFile(dir_ + "/c"), "A");
  // It starts true to show that a failed rename of a missing file clears it.
  bool missing_taken = true;
  EXPECT_FALSE(RenameNoReplace(dir_ + "/gone", dir_ + "/d", &missing_taken).ok());
  EXPECT_FALSE(missing_taken);
}

TEST_F(FileOpsTest, TruncateKeepsThePositionAndSeekRewinds) {
  const std::string path = dir_ + "/t";
  WriteFile(path, "0123456789");
  Result<UniqueFd> fd = OpenForUpdate(path);
  ASSERT_TRUE(fd.ok()) << fd.status().ToString();
  Result<UniqueFd> copy = DuplicateFd(fd->get());
  ASSERT_TRUE(copy.ok()) << copy.status().ToString();
  // The truncation goes through the duplicate, yet the original descriptor sees size 0; it writes
  // "ab", then rewinds and writes "X" over "a", giving "Xb".
  ASSERT_TRUE(TruncateToEmpty(copy->get()).ok());
  Result<FileInfo> info = GetFileInfo(fd->get());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 0);
  ASSERT_TRUE(WriteToFd(fd->get(), {reinterpret_cast<const uint8_t*>("ab"), 2}).ok());
  ASSERT_TRUE(SeekToStart(fd->get()).ok());
  ASSERT_TRUE(WriteToFd(fd->get(), {reinterpret_cast<const uint8_t*>("X"), 1}).ok());
  ASSERT_TRUE(fd->reset().ok());
  ASSERT_TRUE(copy->reset().ok());
  EXPECT_EQ(ReadFile(path), std::string("Xb"));
}

TEST_F(FileOpsTest, IdentityAndResolvedPathNameTheSameEntry) {
  const std::string path = dir_ + "/" + kForeign;
  WriteFile(path, "1");
  // The "/./" step makes ResolvePath normalize; both paths must name the same entry by identity,
  // and the folder must not share that identity.
  Result<std::string> real = ResolvePath(dir_ + "/./" + kForeign);
  ASSERT_TRUE(real.ok()) << real.status().ToString();
  Result<FileInfo> a = GetFileInfo(path, true);
  Result<FileInfo> b = GetFileInfo(*real, true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->same_entry(*b));
  EXPECT_TRUE(real->ends_with(kForeign)) << *real;

  Result<FileInfo> folder = GetFileInfo(dir_, true);
  ASSERT_TRUE(folder.ok());
  EXPECT_TRUE(folder->is_folder());
  EXPECT_FALSE(folder->same_entry(*a));
}

TEST_F(FileOpsTest, MissingEntriesAnswerNotFound) {
  // Examining, removing a file and removing a folder all map a missing entry to kNotFound; listing
  // and opening are only checked to fail.
  EXPECT_EQ(GetFileInfo(dir_ + "/none", false).status().code(), StatusCode::kNotFound);
  EXPECT_EQ(RemoveFile(dir_ + "/none").code(), StatusCode::kNotFound);
  EXPECT_EQ(RemoveEmptyFolder(dir_ + "/none").code(), StatusCode::kNotFound);
  EXPECT_FALSE(ListFolder(dir_ + "/none").ok());
  EXPECT_FALSE(OpenForUpdate(dir_ + "/none").ok());
}

}  // namespace
}  // namespace velmorin

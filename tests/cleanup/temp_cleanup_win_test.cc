// The housekeeping on Windows: a file that some process holds open cannot
// be deleted there, and stays until it is closed; paths compare without
// regard to letter case and separators. Built on Windows only.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>

#include "base/file_info.h"
#include "base/file_ops.h"
#include "base/temp_dir.h"
#include "base/wide_path.h"
#include "cleanup/partial_downloads.h"
#include "cleanup/temp_cleanup.h"

namespace velmorin {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

class TempCleanupWinTest : public testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> tmp = TempDir();
    ASSERT_TRUE(tmp.ok()) << tmp.status().ToString();
    static std::atomic<int> counter{0};
    root_ = *tmp + "\\velmorin_cleanup_win_" + std::to_string(GetCurrentProcessId()) + "_" +
            std::to_string(counter++);
    ASSERT_TRUE(CreateFolder(root_).ok());
  }
  void TearDown() override { (void)removeDirWithRetry(root_, 1, std::chrono::milliseconds(0)); }

  std::string At(const std::string& name) const { return root_ + "\\" + name; }

  void MakeFile(const std::string& name) const {
    Result<UniqueFd> fd = CreateNewFile(At(name), 0666);
    ASSERT_TRUE(fd.ok()) << fd.status().ToString();
  }

  bool Has(const std::string& name) const { return GetFileInfo(At(name), false).ok(); }

  // Opens `name` the way another program commonly does, sharing reading,
  // writing and even deletion with others.
  UniqueHandle HoldOpen(const std::string& name) const {
    Result<std::wstring> wide = ToWidePath(At(name));
    EXPECT_TRUE(wide.ok());
    HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    return UniqueHandle(h);
  }

  std::string root_;
};

TEST_F(TempCleanupWinTest, AFileHeldOpenStaysUntilItIsClosed) {
  MakeFile("transfer_enc_1.bin");
  MakeFile("transfer_2.zip");
  ASSERT_TRUE(CreateFolder(At("velmorin_wv2_old")).ok());
  ASSERT_TRUE(CreateFolder(At("velmorin_wv2_old\\Default")).ok());
  MakeFile("velmorin_wv2_old\\Local State");
  MakeFile("velmorin_wv2_old\\Default\\Cookies");

  {
    UniqueHandle container = HoldOpen("transfer_enc_1.bin");
    UniqueHandle cookies = HoldOpen("velmorin_wv2_old\\Default\\Cookies");
    EXPECT_EQ(cleanupOrphanedTempEntries(root_, ""), 1);
    EXPECT_TRUE(Has("transfer_enc_1.bin"));
    EXPECT_FALSE(Has("transfer_2.zip"));
    // A folder with an open file anywhere inside is in use (the profile of a
    // running copy) and stays whole, uncounted.
    EXPECT_TRUE(Has("velmorin_wv2_old\\Default\\Cookies"));
    EXPECT_TRUE(Has("velmorin_wv2_old\\Local State"));
  }
  EXPECT_EQ(cleanupOrphanedTempEntries(root_, ""), 2);
  EXPECT_FALSE(Has("transfer_enc_1.bin"));
  EXPECT_FALSE(Has("velmorin_wv2_old"));
}

// A name that is not valid UTF-16 (a lone surrogate), which another program
// may leave in the shared folder, is passed over; the rest is cleaned up.
TEST_F(TempCleanupWinTest, ANameThatIsNotValidUtf16IsPassedOver) {
  MakeFile("transfer_enc_5.bin");
  ASSERT_TRUE(CreateFolder(At("velmorin_wv2_left")).ok());
  Result<std::wstring> root = ToWidePath(root_);
  ASSERT_TRUE(root.ok());
  const std::wstring odd = *root + L"\\odd\xD800name.tmp";
  const std::wstring odd_in_profile = *root + L"\\velmorin_wv2_left\\x\xDC00";
  for (const std::wstring& path : {odd, odd_in_profile}) {
    UniqueHandle made(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    // NTFS takes any UTF-16 units; Wine, whose names are UTF-8, refuses.
    if (made.get() == INVALID_HANDLE_VALUE) {
      (void)made.release();
      GTEST_SKIP() << "this file system takes no such name (" << GetLastError() << ")";
    }
  }
  ASSERT_FALSE(ListFolder(root_).ok()) << "the system must hand the odd name back as it is";

  EXPECT_EQ(cleanupOrphanedTempEntries(root_, ""), 1);
  EXPECT_FALSE(Has("transfer_enc_5.bin"));
  EXPECT_NE(GetFileAttributesW(odd.c_str()), INVALID_FILE_ATTRIBUTES) << "not ours: left alone";
  // A profile folder with such a name inside loses what can be named and
  // stays with the rest.
  EXPECT_NE(GetFileAttributesW(odd_in_profile.c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteFileW(odd.c_str());
  DeleteFileW(odd_in_profile.c_str());
}

TEST_F(TempCleanupWinTest, KeptFolderIsSparedInAnyLetterCaseAndWithTrailingSeparator) {
  Result<std::string> made = createEphemeralWebViewDir(root_);
  ASSERT_TRUE(made.ok()) << made.status().ToString();
  ASSERT_TRUE(CreateFolder(At("velmorin_wv2_stale")).ok());
  std::string kept = *made;
  for (char& c : kept) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  kept += "\\";
  // The root reached by another spelling as well.
  std::string root = root_;
  for (char& c : root) {
    if (c == '\\') c = '/';
  }
  EXPECT_EQ(cleanupOrphanedTempEntries(root + "/", kept), 1);
  EXPECT_TRUE(GetFileInfo(*made, false).ok());
  EXPECT_FALSE(Has("velmorin_wv2_stale"));
}

TEST_F(TempCleanupWinTest, RemoveDirWithRetryGivesUpWhileAFileIsHeldAndSucceedsAfter) {
  ASSERT_TRUE(CreateFolder(At("velmorin_wv2_run")).ok());
  MakeFile("velmorin_wv2_run\\lock");
  UniqueHandle held = HoldOpen("velmorin_wv2_run\\lock");
  EXPECT_FALSE(removeDirWithRetry(At("velmorin_wv2_run"), 3, std::chrono::milliseconds(1)).ok());
  EXPECT_TRUE(Has("velmorin_wv2_run\\lock"));
  held.reset();
  EXPECT_TRUE(removeDirWithRetry(At("velmorin_wv2_run"), 3, std::chrono::milliseconds(1)).ok());
  EXPECT_FALSE(Has("velmorin_wv2_run"));
}

TEST_F(TempCleanupWinTest, PartialDownloadHeldByARunningDownloadStays) {
  MakeFile(".velmorin-1.part");
  MakeFile(".velmorin-2.part");
  UniqueHandle running = HoldOpen(".velmorin-1.part");
  EXPECT_EQ(removeStalePartialDownloads(root_), 1);
  EXPECT_TRUE(Has(".velmorin-1.part"));
  EXPECT_FALSE(Has(".velmorin-2.part"));
}

// Another program holds the file: a child process that inherited the only
// handle to it. It stays until that process has ended.
TEST_F(TempCleanupWinTest, AFileHeldByAnotherProcessStaysUntilThatProcessEnds) {
  MakeFile("transfer_enc_3.bin");
  Result<std::wstring> wide = ToWidePath(At("transfer_enc_3.bin"));
  ASSERT_TRUE(wide.ok());
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES),
                              .lpSecurityDescriptor = nullptr,
                              .bInheritHandle = TRUE};
  UniqueHandle file(CreateFileW(wide->c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_NE(file.get(), INVALID_HANDLE_VALUE) << GetLastError();
  // The child waits for commands on a pipe that only this test can write to.
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  UniqueHandle commands(write_end), child_input(read_end);
  SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = read_end;
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  wchar_t command_line[] = L"cmd.exe /q /k";
  ASSERT_TRUE(CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &child))
      << GetLastError();
  UniqueHandle process(child.hProcess), thread(child.hThread);
  file.reset();  // from here on only the child holds it
  child_input.reset();

  EXPECT_EQ(cleanupOrphanedTempEntries(root_, ""), 0);
  EXPECT_TRUE(Has("transfer_enc_3.bin"));

  commands.reset();  // the end of its input ends the child
  if (WaitForSingleObject(process.get(), 10000) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 1);
    FAIL() << "the child did not end with its input";
  }
  EXPECT_EQ(cleanupOrphanedTempEntries(root_, ""), 1);
  EXPECT_FALSE(Has("transfer_enc_3.bin"));
}

}  // namespace
}  // namespace velmorin

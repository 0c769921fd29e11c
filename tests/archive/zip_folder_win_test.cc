// The folder walk's rules for links, on Windows as on Linux: a symbolic
// link to a file is packed as that file; a symbolic link to a folder and a
// junction are links and are not descended into; a dangling link is left
// out.
#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive/folder_walk.h"
#include "archive/zip_folder.h"
#include "archive_test_util.h"
#include "base/byte_stream.h"
#include "base/wide_path.h"

namespace velmorin {
namespace {

using testing_util::ScratchDir;
using testing_util::WriteFile;

// On failure this records a non-fatal test failure and returns an empty string, so the system call
// given that string fails as well.
std::wstring Wide(const std::string& path) {
  Result<std::wstring> wide = ToWidePath(path);
  EXPECT_TRUE(wide.ok()) << wide.status().ToString();
  return wide.ok() ? *wide : std::wstring();
}

// A missing entry yields INVALID_FILE_ATTRIBUTES and counts as no reparse point, which tells the
// test whether a link call really made something.
bool IsReparsePoint(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(Wide(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Makes the empty folder `path` a junction to the folder `target` (a full
// path), as "mklink /J" does.
bool MakeJunction(const std::string& path, const std::string& target) {
  // A junction is set on an existing empty folder; BACKUP_SEMANTICS lets CreateFileW open a
  // folder, and OPEN_REPARSE_POINT acts on the folder itself.
  if (!CreateDirectoryW(Wide(path).c_str(), nullptr)) return false;
  HANDLE folder = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  // "\??\C:\..." without the "\\?\" start that ToWidePath gives.
  const std::wstring substitute = L"\\??\\" + Wide(target).substr(4);
  const WORD name_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  std::vector<unsigned char> buffer(16 + name_bytes + 2 * sizeof(wchar_t), 0);
  auto put16 = [&](size_t at, WORD v) { std::memcpy(buffer.data() + at, &v, sizeof v); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(buffer.data(), &tag, sizeof tag);
  put16(4, static_cast<WORD>(buffer.size() - 8));  // the data after the 8-byte head
  put16(8, 0);                                     // substitute name: offset, length
  put16(10, name_bytes);
  put16(12, static_cast<WORD>(name_bytes + sizeof(wchar_t)));  // print name: empty
  put16(14, 0);
  std::memcpy(buffer.data() + 16, substitute.data(), name_bytes);
  DWORD returned = 0;
  const BOOL made =
      DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                      static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
  CloseHandle(folder);
  return made != FALSE;
}

// The entry names of a ZIP archive without ZIP64 records, from its central
// directory.
std::vector<std::string> CentralDirectoryNames(const std::string& zip) {
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(zip.at(at)) |
                               static_cast<uint8_t>(zip.at(at + 1)) << 8);
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::vector<std::string> names;
  const size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return names;
  // In the ZIP format, offset 16 of the end record holds the central directory's start and offset
  // 10 its entry count; at() throws on a truncated archive.
  size_t at = u32(end + 16);
  for (size_t i = 0, count = u16(end + 10); i < count; ++i) {
    // A wrong signature stops the loop, which then returns the names read so far.
    if (zip.compare(at, 4, "PK\x01\x02") != 0) break;
    // Each central header is 46 fixed bytes, followed by the name, extra field and comment, whose
    // lengths sit at offsets 28, 30 and 32.
    const size_t name = u16(at + 28), extra = u16(at + 30), comment = u16(at + 32);
    names.push_back(zip.substr(at + 46, name));
    at += 46 + name + extra + comment;
  }
  return names;
}

TEST(ZipFolderWinTest, LinksAndJunctionsFollowTheRulesOfTheLinuxWalk) {
  ScratchDir src;
  WriteFile(src / "data.txt", "payload");
  ASSERT_TRUE(CreateDirectoryW(Wide(src / "sub").c_str(), nullptr));
  WriteFile(src / "sub/inner.txt", "inner");
  const DWORD unprivileged = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  const bool made =
      CreateSymbolicLinkW(Wide(src / "link-to-file").c_str(), L"data.txt", unprivileged) &&
      CreateSymbolicLinkW(Wide(src / "link-to-folder").c_str(), L"sub",
                          SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) &&
      CreateSymbolicLinkW(Wide(src / "dangling").c_str(), L"nowhere", unprivileged) &&
      MakeJunction(src / "junction", src / "sub");
  const bool all_links = made && IsReparsePoint(src / "link-to-file") &&
                         IsReparsePoint(src / "link-to-folder") &&
                         IsReparsePoint(src / "dangling") && IsReparsePoint(src / "junction");
  // If any of the four links did not appear, the test is skipped rather than failed.
  if (!all_links) {
    GTEST_SKIP() << "this system made no symbolic links or junctions (Wine 8: "
                    "CreateSymbolicLinkW reports success and makes nothing, "
                    "FSCTL_SET_REPARSE_POINT answers ERROR_NOT_SUPPORTED)";
  }

  std::map<std::string, FileType> walked;
  ASSERT_TRUE(walkFolder(src.path(), [&](const WalkEntry& e) {
                EXPECT_TRUE(e.examined) << e.relative << ": " << e.error.ToString();
                if (e.examined) walked[e.relative] = e.info.type;
                return Status::Ok();
              }).ok());
  // The walk does not follow links: all four, the dangling one and the junction included, are
  // kLink, and nothing under them is listed.
  const std::map<std::string, FileType> expected = {
      {"", FileType::kFolder},           {"dangling", FileType::kLink},
      {"data.txt", FileType::kRegular},  {"junction", FileType::kLink},
      {"link-to-file", FileType::kLink}, {"link-to-folder", FileType::kLink},
      {"sub", FileType::kFolder},        {"sub/inner.txt", FileType::kRegular},
  };
  EXPECT_EQ(walked, expected);

  // 7 bytes of data.txt, 7 for link-to-file counted as its target, and 5 of sub/inner.txt; the
  // folder link, the junction and the dangling link add nothing.
  EXPECT_EQ(folderSize(src.path()), 7 + 7 + 5);
  MemorySink archive;
  ASSERT_TRUE(zipFolder(nullptr, src.path(), archive, nullptr).ok());
  // link-to-file is packed as a file, sub/ appears once although two links lead to it, and the
  // dangling link is left out.
  EXPECT_EQ(CentralDirectoryNames(archive.str()),
            (std::vector<std::string>{"data.txt", "link-to-file", "sub/", "sub/inner.txt"}));
}

}  // namespace
}  // namespace velmorin

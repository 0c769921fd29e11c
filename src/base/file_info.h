// What the file system tells about an entry, in one form on every platform:
// its type, size, modification time, Unix-style mode and identity.
// Thread-safety: no state; may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"

namespace velmorin {

enum class FileType { kRegular, kFolder, kLink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  int64_t size = 0;   // bytes; meaningful for regular files
  int64_t mtime = 0;  // last modification, Unix seconds
  // Unix type and permission bits. Windows has none: folders answer
  // 040755, files 0100644 (0100444 when read-only), links 0120777.
  uint32_t mode = 0;
  // Identity: two paths name the same entry when both are equal. POSIX:
  // st_dev and st_ino; Windows: volume serial number and file index.
  uint64_t device = 0;
  uint64_t file_id = 0;

  bool is_folder() const { return type == FileType::kFolder; }
  bool is_regular() const { return type == FileType::kRegular; }
  bool is_link() const { return type == FileType::kLink; }
  bool same_entry(const FileInfo& other) const {
    return device == other.device && file_id == other.file_id;
  }
};

// Examines `path`. With `follow_links` a symbolic link (on Windows also a
// junction) answers for its target; without, it answers as a kLink.
// Fails with kNotFound when nothing has that name (or a link's target is
// missing), otherwise with "cannot examine <path>: <the system's text>".
Result<FileInfo> GetFileInfo(const std::string& path, bool follow_links);

// Examines the open file behind descriptor `fd`.
Result<FileInfo> GetFileInfo(int fd);

// What ListFolder does with a name that has no UTF-8 form (on Windows a name
// that is not valid UTF-16; elsewhere names are bytes and always listed).
enum class UnreadableNames {
  kFail,  // the listing fails: nothing may be missed (an archive)
  kSkip,  // the name is left out: what can be named is enough (housekeeping)
};

// The names in folder `path`, without "." and "..", in no particular order
// (UTF-8 on Windows). Fails with "cannot list <path>: <the system's text>".
Result<std::vector<std::string>> ListFolder(const std::string& path,
                                            UnreadableNames unreadable = UnreadableNames::kFail);

}  // namespace velmorin

/*
 * Fills FileInfo from stat, lstat or fstat, and lists folders with readdir. POSIX names are bytes,
 * so the UnreadableNames choice is ignored here.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file_info.h"
#include "base/system_error.h"

namespace velmorin {

namespace {

// Types other than regular, folder and link stay kOther. The mode keeps every st_mode bit, the
// type bits included.
FileInfo FromStat(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::kFolder;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::kLink;
  }
  info.size = static_cast<int64_t>(st.st_size);
  info.mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.mode = static_cast<uint32_t>(st.st_mode);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.file_id = static_cast<uint64_t>(st.st_ino);
  return info;
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

Result<FileInfo> GetFileInfo(const std::string& path, bool follow_links) {
  struct stat st;
  // lstat describes a link itself, so with follow_links false the answer can be kLink.
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    const int err = errno;
    // Only a missing name becomes kNotFound; every other errno gets the generic error.
    if (err == ENOENT) return NotFoundError("cannot examine " + path + ": " + std::strerror(err));
    return ErrnoError("cannot examine", path, err);
  }
  return FromStat(st);
}

Result<FileInfo> GetFileInfo(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return ErrnoError("cannot examine", "open file", errno);
  return FromStat(st);
}

Result<std::vector<std::string>> ListFolder(const std::string& path, UnreadableNames) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return ErrnoError("cannot list", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir answers null both at the end and on failure, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    const dirent* ent = readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return ErrnoError("cannot list", path, errno);
      break;
    }
    // Skipped so the listing holds neither "." nor "..", as the header promises.
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  return names;
}

}  // namespace velmorin

#include "engine/temp_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/open_posix.h"
#include "base/system_error.h"
#include "base/temp_dir.h"

namespace velmorin {

std::string TransferTempDir() {
  Result<std::string> dir = TempDir();
  return dir.ok() ? std::move(dir).value() : std::string("/tmp");
}

std::string TransferTempPath(std::string_view prefix, std::string_view suffix) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::string dir = TransferTempDir();
  if (dir.back() != '/') dir += '/';
  return dir + std::string(prefix) + std::to_string(ns) + std::string(suffix);
}

bool IsTransferTempFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  if (!isOrphanedTransferFile(name)) return false;
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat in;
  struct stat temp;
  return ::stat(folder.c_str(), &in) == 0 && ::stat(TransferTempDir().c_str(), &temp) == 0 &&
         in.st_dev == temp.st_dev && in.st_ino == temp.st_ino;
}

Result<UniqueFd> CreateExclusiveFile(const std::string& path) {
  const int fd = CreateExclusive(path, O_RDWR);
  if (fd < 0) return ErrnoError("create", path, errno);
  return UniqueFd(fd);
}

void CloseInBackground(UniqueFd fd) {
  if (!fd.valid()) return;
  int raw = fd.release();
  try {
    std::thread([raw] { ::close(raw); }).detach();
  } catch (...) {
    ::close(raw);  // no thread to be had: pay here
  }
}

void TempFileGuard::Arm(std::string path, int fd) {
  path_ = std::move(path);
  held_ = UniqueFd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
}

void TempFileGuard::Remove() {
  if (path_.empty()) return;
  (void)::unlink(path_.c_str());
  path_.clear();
  CloseInBackground(std::move(held_));
}

void TempFileGuard::Disarm() {
  path_.clear();
  (void)held_.reset();
}

}  // namespace velmorin

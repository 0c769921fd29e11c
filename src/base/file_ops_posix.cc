/*
 * Carries out the file operations of base/file_ops.h on POSIX systems with direct system calls,
 * each answering a Status or Result whose error names the operation, the path where one is given,
 * and errno. Opens go through OpenRetryingOnSignal and duplicates use F_DUPFD_CLOEXEC, so every
 * descriptor handed out is close-on-exec, and each is returned inside a UniqueFd that closes it.
 * The name_taken and no_reader out-parameters are written only when the pointer is non-null,
 * letting callers tell an occupied name or a FIFO without a reader from other failures.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/file_ops.h"
#include "base/open_posix.h"
#include "base/system_error.h"

namespace velmorin {

// O_EXCL with O_NOFOLLOW fails with EEXIST on any existing name, a dangling symbolic link
// included; name_taken is written only on failure, and mode is reduced by the process umask.
Result<UniqueFd> CreateNewFile(const std::string& path, uint32_t mode, bool* name_taken) {
  const int fd =
      OpenRetryingOnSignal(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    if (name_taken != nullptr) *name_taken = err == EEXIST;
    return ErrnoError("create", path, err);
  }
  return UniqueFd(fd);
}

Result<UniqueFd> OpenForUpdate(const std::string& path) {
  const int fd = OpenRetryingOnSignal(path, O_RDWR, 0);
  if (fd < 0) return ErrnoError("open", path, errno);
  return UniqueFd(fd);
}

Result<UniqueFd> OpenNonBlockingForReading(const std::string& path, bool no_follow) {
  // O_NONBLOCK keeps an open of a FIFO without a writer from waiting, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and no_follow makes a symbolic link as the last element
  // fail.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0);
  const int fd = OpenRetryingOnSignal(path, flags);
  if (fd < 0) return ErrnoError("open", path, errno);
  return UniqueFd(fd);
}

Status CreateFolder(const std::string& path) {
  // The 0777 request is reduced by the process umask.
  if (::mkdir(path.c_str(), 0777) != 0) return ErrnoError("create folder", path, errno);
  return Status::Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Status::Ok();
  const int err = errno;
  // A missing file becomes NotFoundError, which callers can tell apart from other failures.
  if (err == ENOENT) return NotFoundError("remove " + path + ": " + std::strerror(err));
  return ErrnoError("remove", path, err);
}

Status RemoveEmptyFolder(const std::string& path) {
  if (::rmdir(path.c_str()) == 0) return Status::Ok();
  const int err = errno;
  if (err == ENOENT) return NotFoundError("remove " + path + ": " + std::strerror(err));
  return ErrnoError("remove", path, err);
}

Status RenameNoReplace(const std::string& from, const std::string& to, bool* name_taken) {
  if (name_taken != nullptr) *name_taken = false;
  // RENAME_NOREPLACE makes the existence check and the rename one atomic step, failing with EEXIST
  // when to exists.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Status::Ok();
  }
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // The file system cannot rename that way: a hard link cannot replace
    // anything either.
    if (::link(from.c_str(), to.c_str()) == 0) {
      (void)::unlink(from.c_str());
      // Once link succeeds the file already has its new name, so the result of dropping the old
      // name is not checked.
      return Status::Ok();
    }
    err = errno;
    if (name_taken != nullptr) *name_taken = err == EEXIST;
    return ErrnoError("link", from, err);
  }
  if (name_taken != nullptr) *name_taken = err == EEXIST;
  return ErrnoError("rename", from, err);
}

Status RenameReplacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", from, errno);
  return Status::Ok();
}

Result<UniqueFd> OpenForWritingOnly(const std::string& path, bool* no_reader) {
  // On a FIFO, a non-blocking write-only open fails with ENXIO when no process has it open for
  // reading, which is what no_reader reports.
  const int fd = OpenRetryingOnSignal(path, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) {
    const int err = errno;
    if (no_reader != nullptr) *no_reader = err == ENXIO;
    return ErrnoError("open", path, err);
  }
  if (no_reader != nullptr) *no_reader = false;
  return UniqueFd(fd);
}

Status MarkAsFromElsewhere(const std::string& /*path*/) { return Status::Ok(); }

Status TruncateToEmpty(int fd) {
  if (::ftruncate(fd, 0) != 0) return ErrnoError("truncate");
  return Status::Ok();
}

Status SeekToStart(int fd) {
  // lseek answers the resulting offset, so anything but 0 is a failure.
  if (::lseek(fd, 0, SEEK_SET) != 0) return ErrnoError("seek");
  return Status::Ok();
}

Status SeekTo(int fd, int64_t offset) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset)) {
    return ErrnoError("seek");
  }
  return Status::Ok();
}

Result<UniqueFd> DuplicateFd(int fd) {
  // F_DUPFD_CLOEXEC takes the lowest free descriptor and marks it close-on-exec in one step.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return ErrnoError("dup");
  return UniqueFd(copy);
}

// Only the 0777 permission bits are applied, so setuid, setgid and sticky bits are dropped; a
// failure is ignored.
void CopyPermissions(int fd, uint32_t mode) {
  (void)::fchmod(fd, static_cast<mode_t>(mode & 0777));
}

Result<std::string> ResolvePath(const std::string& path) {
  // realpath with a null buffer allocates the answer with malloc, so the unique_ptr releases it
  // with std::free on every path.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return ErrnoError("resolve", path, errno);
  return std::string(real.get());
}

}  // namespace velmorin

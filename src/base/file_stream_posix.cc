/*
 * Implements UniqueFd closing, FileSource and FileSink over POSIX descriptors: reads and writes
 * retry on EINTR, writes loop until every byte is taken, and FileSink::Close syncs to the device
 * before closing.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_stream.h"
#include "base/open_posix.h"
#include "base/system_error.h"

namespace velmorin {

Status UniqueFd::reset() {
  if (fd_ < 0) return Status::Ok();
  int rc = ::close(fd_);
  // fd_ is cleared even when close fails, so the descriptor is never closed twice.
  fd_ = -1;
  return rc == 0 ? Status::Ok() : ErrnoError("close");
}

Result<FileSource> FileSource::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open");
  return FileSource(UniqueFd(fd));
}

Result<size_t> FileSource::Read(std::span<uint8_t> buf) { return ReadFromFd(fd_.get(), buf); }

Result<size_t> ReadFromFd(int fd, std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return ErrnoError("read");
  }
}

Result<FileSink> FileSink::CreateNew(const std::string& path) {
  // CreateExclusive adds O_EXCL, O_NOFOLLOW and mode 0600, so an existing name or link makes
  // creation fail.
  const int fd = CreateExclusive(path, O_WRONLY);
  if (fd < 0) return ErrnoError("open");
  return FileSink(UniqueFd(fd));
}

Status FileSink::Write(std::span<const uint8_t> data) {
  if (!fd_.valid()) return IoError("write: file closed");
  return WriteToFd(fd_.get(), data);
}

Status WriteToFd(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write");
    }
    // A short write advances the span: 10 bytes of which 4 are taken leave 6 for the next call.
    data = data.subspan(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status FileSink::Close() {
  if (!fd_.valid()) return Status::Ok();
  // EINVAL means the descriptor, such as a pipe, cannot be synced, which is not an error here.
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) {
    Status st = ErrnoError("fsync");
    (void)fd_.reset();
    return st;
  }
  return fd_.reset();
}

}  // namespace velmorin

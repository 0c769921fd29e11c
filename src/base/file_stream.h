// Files as ByteSource / ByteSink, over file descriptors owned by UniqueFd.
// On POSIX systems these are the system's descriptors; on Windows they are
// the C runtime's descriptors (_open_osfhandle) over handles that
// file_stream_win.cc opens with the wide-character API, so that paths are
// UTF-8 here as everywhere and may be longer than MAX_PATH.
// Thread-safety: one thread at a time per object.
#pragma once

#include <string>

#include "base/byte_stream.h"

namespace velmorin {

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { (void)reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; answers the error of close(), if any.
  Status reset();

 private:
  int fd_ = -1;
};

// Reads up to `buf.size()` bytes from `fd` (0 at the end of the data),
// retrying an interrupted read. The descriptor stays the caller's.
Result<size_t> ReadFromFd(int fd, std::span<uint8_t> buf);

// Writes all of `data` to `fd`, retrying interrupted and short writes.
Status WriteToFd(int fd, std::span<const uint8_t> data);

class FileSource : public ByteSource {
 public:
  // Opens `path` for reading. On Windows others may read, write, rename and
  // delete the file meanwhile, as on POSIX systems.
  static Result<FileSource> Open(const std::string& path);
  explicit FileSource(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class FileSink : public ByteSink {
 public:
  // Creates `path` for writing. Fails when anything, a link included,
  // already has that name; on POSIX systems the file is readable and
  // writable by the owner alone (mode 0600).
  static Result<FileSink> CreateNew(const std::string& path);
  explicit FileSink(UniqueFd fd) : fd_(std::move(fd)) {}
  Status Write(std::span<const uint8_t> data) override;
  // Flushes to the device and closes; a later Write fails.
  Status Close();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace velmorin

// Files as ByteSource / ByteSink, over POSIX descriptors owned by UniqueFd.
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

class FileSource : public ByteSource {
 public:
  // Opens `path` for reading.
  static Result<FileSource> Open(const std::string& path);
  explicit FileSource(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

class FileSink : public ByteSink {
 public:
  explicit FileSink(UniqueFd fd) : fd_(std::move(fd)) {}
  Status Write(std::span<const uint8_t> data) override;
  // Flushes to the device and closes; a later Write fails.
  Status Close();
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

}  // namespace velmorin

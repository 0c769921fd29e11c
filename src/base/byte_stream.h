// ByteSource and ByteSink: the pull and push ends that every streaming stage
// (files, the container writer and reader, progress readers, HTTP bodies,
// the ZIP writer) speaks.
//
// Read fills at most buf.size() bytes and answers how many; 0 means the
// source is exhausted. A source that fails after delivering some bytes
// answers those bytes first and the error on the next call.
// Write takes the whole span or fails.
// Thread-safety: one thread at a time per object unless an implementation
// says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/status.h"

namespace velmorin {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;
};

// Reads until `buf` is full or the source is exhausted; answers the count.
Result<size_t> ReadFull(ByteSource& source, std::span<uint8_t> buf);

// A source over bytes held in memory (not owned).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  explicit MemorySource(const std::string& data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A sink that appends to a vector it owns.
class MemorySink : public ByteSink {
 public:
  Status Write(std::span<const uint8_t> data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return Status::Ok();
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::string str() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace velmorin

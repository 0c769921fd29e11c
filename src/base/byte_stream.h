// ByteSource and ByteSink: the pull and push ends that every streaming stage
// (files, the container writer and reader, progress readers, HTTP bodies,
// the ZIP writer) speaks.
//
// Read fills at most buf.size() bytes and answers how many; 0 means the
// source is exhausted. A source that fails after delivering some bytes
// answers those bytes first and the error on the next call.
// Write takes the whole span or fails.
//
// Both ends can also lend memory instead of copying: a source lends a view
// of its next bytes (Lend, then Consume), a sink lends a region at its end
// to be filled in place (Lend, then Commit). The base classes answer both
// through Read and Write and a buffer of their own, so every source and sink
// supports lending; those that hold their bytes in memory override it and
// save the copy.
// Thread-safety: one thread at a time per object unless an implementation
// says otherwise.
#pragma once

#include <algorithm>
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

  // Lends a read-only view of the next bytes, at most `max` of them and
  // possibly fewer; empty only at the end (or for `max` 0). Nothing counts as
  // read until Consume. The view stays valid until the next call on this
  // source. Bytes lent but not consumed are lent again by the next Lend;
  // Read must not be called while such bytes are outstanding.
  // Errors are those of Read. The default reads once into a buffer of this
  // object (at most `max` bytes, capped at kMaxFallbackLend), so a caller
  // that consumes every view in full never makes it read ahead.
  virtual Result<std::span<const uint8_t>> Lend(size_t max);

  // Marks the first `n` bytes of the view answered by the last Lend as read;
  // `n` is at most that view's size.
  virtual void Consume(size_t n);

  // The largest view the default Lend answers.
  static constexpr size_t kMaxFallbackLend = size_t{256} << 10;

 private:
  std::vector<uint8_t> lend_buffer_;
  size_t lent_begin_ = 0;  // lend_buffer_[lent_begin_, lent_end_) is outstanding
  size_t lent_end_ = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;

  // Lends a writable region of at least `min` bytes at the sink's end, to be
  // filled in place. Nothing in it is written until Commit. The region stays
  // valid until the next call on this sink; a Write or another Lend abandons
  // an uncommitted region. The default lends a buffer of this object, as
  // large as the largest `min` asked for.
  virtual Result<std::span<uint8_t>> Lend(size_t min);

  // Writes the first `n` bytes of the region answered by the last Lend, with
  // Write's contract; `n` is at most that region's size. The region is gone
  // afterwards.
  virtual Status Commit(size_t n);

 private:
  std::vector<uint8_t> lend_buffer_;
  size_t region_ = 0;  // size of the region answered by the last Lend
};

// Reads until `buf` is full or the source is exhausted; answers the count.
Result<size_t> ReadFull(ByteSource& source, std::span<uint8_t> buf);

// A source over bytes held in memory (not owned). It lends views of those
// bytes themselves.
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
  Result<std::span<const uint8_t>> Lend(size_t max) override {
    return data_.subspan(pos_, std::min(max, data_.size() - pos_));
  }
  void Consume(size_t n) override { pos_ += std::min(n, data_.size() - pos_); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A sink that appends to a vector it owns. It lends regions of that vector,
// which grows geometrically; only a lent region is zero-filled first.
class MemorySink : public ByteSink {
 public:
  Status Write(std::span<const uint8_t> data) override {
    DropRegion();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return Status::Ok();
  }
  Result<std::span<uint8_t>> Lend(size_t min) override;
  Status Commit(size_t n) override;

  // The bytes written and committed so far.
  const std::vector<uint8_t>& bytes() const {
    DropRegion();
    return bytes_;
  }
  std::string str() const {
    DropRegion();
    return std::string(bytes_.begin(), bytes_.end());
  }

 private:
  // Forgets an uncommitted region at the vector's end.
  void DropRegion() const {
    bytes_.resize(bytes_.size() - region_);
    region_ = 0;
  }

  // The last region_ bytes are a lent region, not content. Mutable so that
  // the accessors can drop an abandoned region.
  mutable std::vector<uint8_t> bytes_;
  mutable size_t region_ = 0;
};

}  // namespace velmorin

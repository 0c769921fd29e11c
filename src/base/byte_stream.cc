/*
 * Implements the default lending of ByteSource and ByteSink through one private buffer each,
 * MemorySink's in-place lending, and ReadFull. Source lending refills its buffer only once every
 * lent byte is consumed. Sink lending hands out its buffer, and Commit passes the filled prefix to
 * Write.
 */
#include "base/byte_stream.h"

#include <cassert>

namespace velmorin {

Result<std::span<const uint8_t>> ByteSource::Lend(size_t max) {
  // Refills only when nothing is outstanding, so bytes lent but not consumed are lent again
  // without a second Read.
  if (lent_begin_ == lent_end_) {
    const size_t want = std::min(max, kMaxFallbackLend);
    if (want == 0) return std::span<const uint8_t>();
    if (lend_buffer_.size() < want) lend_buffer_.resize(want);
    Result<size_t> n = Read(std::span<uint8_t>(lend_buffer_).first(want));
    if (!n.ok()) return n.status();
    lent_begin_ = 0;
    // A Read answering 0 leaves an empty view, which tells the caller the source has ended.
    lent_end_ = *n;
  }
  return std::span<const uint8_t>(lend_buffer_)
      .subspan(lent_begin_, std::min(max, lent_end_ - lent_begin_));
}

void ByteSource::Consume(size_t n) {
  assert(n <= lent_end_ - lent_begin_);
  lent_begin_ += std::min(n, lent_end_ - lent_begin_);
}

Result<std::span<uint8_t>> ByteSink::Lend(size_t min) {
  if (lend_buffer_.size() < min) lend_buffer_.resize(min);
  region_ = min;
  return std::span<uint8_t>(lend_buffer_).first(min);
}

Status ByteSink::Commit(size_t n) {
  assert(n <= region_);
  n = std::min(n, region_);
  region_ = 0;
  return Write(std::span<const uint8_t>(lend_buffer_).first(n));
}

Result<std::span<uint8_t>> MemorySink::Lend(size_t min) {
  DropRegion();
  // The vector grows by `min` and Commit trims the unused tail: after Lend(10) then Commit(4), the
  // vector shrinks by 6.
  bytes_.resize(bytes_.size() + min);
  region_ = min;
  return std::span<uint8_t>(bytes_).last(min);
}

Status MemorySink::Commit(size_t n) {
  assert(n <= region_);
  n = std::min(n, region_);
  bytes_.resize(bytes_.size() - (region_ - n));
  region_ = 0;
  return Status::Ok();
}

Result<size_t> ReadFull(ByteSource& source, std::span<uint8_t> buf) {
  size_t total = 0;
  while (total < buf.size()) {
    Result<size_t> n = source.Read(buf.subspan(total));
    if (!n.ok()) return n.status();
    // A short Read is retried; only 0 ends the loop early, so the count is below buf.size() only
    // at the end of the source.
    if (*n == 0) break;
    total += *n;
  }
  return total;
}

}  // namespace velmorin

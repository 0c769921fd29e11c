// Byte sources and sinks for the container tests: pieces of odd sizes,
// injected failures, and a count of what was consumed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "base/status.h"

namespace velmorin::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Deterministic, non-repeating-looking content.
inline Bytes Pattern(size_t n, uint32_t seed = 1) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return out;
}

// Hands out `data` in pieces whose sizes cycle through odd values, never more
// than the caller asks for. Optionally fails with `error` once `fail_at`
// bytes have been handed out (after delivering them), instead of ending.
class PieceSource : public ByteSource {
 public:
  explicit PieceSource(std::span<const uint8_t> data) : data_(data) {}
  PieceSource(std::span<const uint8_t> data, size_t fail_at, Status error)
      : data_(data.first(std::min(fail_at, data.size()))), error_(std::move(error)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    static constexpr size_t kPieces[] = {1, 7, 4093, 65537, 3, 70001, 250};
    if (pos_ == data_.size()) {
      if (!error_.ok()) return error_;
      return size_t{0};
    }
    size_t n = std::min({buf.size(), data_.size() - pos_, kPieces[turn_++ % std::size(kPieces)]});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  // Bytes handed out so far.
  size_t consumed() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  Status error_;
  size_t pos_ = 0;
  size_t turn_ = 0;
};

// Like PieceSource, but lends views of `data` itself in pieces of odd
// sizes (never more than asked for), and fails Lend and Read alike with
// `error` once `fail_at` bytes have been consumed. Records the largest view
// a caller asked for.
class LendingPieceSource : public ByteSource {
 public:
  explicit LendingPieceSource(std::span<const uint8_t> data) : data_(data) {}
  LendingPieceSource(std::span<const uint8_t> data, size_t fail_at, Status error)
      : data_(data.first(std::min(fail_at, data.size()))), error_(std::move(error)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    Result<std::span<const uint8_t>> view = Lend(buf.size());
    if (!view.ok()) return view.status();
    std::memcpy(buf.data(), view->data(), view->size());
    Consume(view->size());
    return view->size();
  }
  Result<std::span<const uint8_t>> Lend(size_t max) override {
    static constexpr size_t kPieces[] = {5, 65536, 1, 4093, 17, 70001, 16, 250};
    largest_ask_ = std::max(largest_ask_, max);
    if (pos_ == data_.size() && !error_.ok()) return error_;
    if (lent_ == 0) lent_ = kPieces[turn_++ % std::size(kPieces)];
    return data_.subspan(pos_, std::min({max, lent_, data_.size() - pos_}));
  }
  void Consume(size_t n) override {
    pos_ += n;
    lent_ = 0;
  }

  size_t consumed() const { return pos_; }
  size_t largest_ask() const { return largest_ask_; }

 private:
  std::span<const uint8_t> data_;
  Status error_;
  size_t pos_ = 0;
  size_t lent_ = 0;  // size of the piece being lent; 0 when the next Lend starts a new one
  size_t turn_ = 0;
  size_t largest_ask_ = 0;
};

// Takes bytes only through Write, so lending goes through ByteSink's
// fallback.
class WriteOnlySink : public ByteSink {
 public:
  Status Write(std::span<const uint8_t> data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return Status::Ok();
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Lends regions larger than asked for, filled with junk, so that a writer
// that relies on a region's size or its initial contents shows; fails Lend
// or Commit with `error` from call number `fail_at` on.
class RoomySink : public ByteSink {
 public:
  RoomySink() = default;
  RoomySink(int fail_at, Status error) : fail_at_(fail_at), error_(std::move(error)) {}

  Status Write(std::span<const uint8_t> data) override {
    if (calls_++ >= fail_at_) return error_;
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return Status::Ok();
  }
  Result<std::span<uint8_t>> Lend(size_t min) override {
    if (calls_++ >= fail_at_) return error_;
    region_.assign(min + 1000, 0xA5);
    return std::span<uint8_t>(region_);
  }
  Status Commit(size_t n) override {
    if (calls_++ >= fail_at_) return error_;
    bytes_.insert(bytes_.end(), region_.begin(), region_.begin() + static_cast<ptrdiff_t>(n));
    return Status::Ok();
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  int fail_at_ = 1 << 30;
  Status error_;
  int calls_ = 0;
  Bytes region_;
  Bytes bytes_;
};

// Reads `source` to its end with reads of `read_size` bytes; answers the
// bytes, or the first error (`out` then holds what arrived before it).
inline Status ReadAll(ByteSource& source, size_t read_size, Bytes& out) {
  Bytes buf(read_size);
  for (;;) {
    Result<size_t> n = source.Read(buf);
    if (!n.ok()) return n.status();
    if (*n == 0) return Status::Ok();
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

}  // namespace velmorin::testing

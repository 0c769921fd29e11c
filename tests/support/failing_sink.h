// FailingSink: a byte sink that accepts writes up to a limit and then fails
// every write with one error, for tests of how a writer meets a full disk or
// a broken connection.
// Thread-safety: none; one test owns it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/byte_stream.h"
#include "base/status.h"

namespace velmorin {

class FailingSink : public ByteSink {
 public:
  // What the sink accepts before it fails: `writes` writes, and writes only
  // while they fit whole into `bytes` bytes in all.
  struct Limits {
    int writes = INT_MAX;
    size_t bytes = SIZE_MAX;
  };

  explicit FailingSink(Limits accepts, Status error = IoError("no space left"))
      : writes_left_(accepts.writes), bytes_left_(accepts.bytes), error_(std::move(error)) {}

  Status Write(std::span<const uint8_t> data) override {
    if (writes_left_ <= 0 || data.size() > bytes_left_) {
      ++failures_;
      return error_;
    }
    --writes_left_;
    bytes_left_ -= data.size();
    written_ += data.size();
    return Status::Ok();
  }

  // The error every refused write answers.
  const Status& error() const { return error_; }
  // Bytes accepted so far.
  size_t written() const { return written_; }
  // Writes refused so far.
  int failures() const { return failures_; }

 private:
  int writes_left_;
  size_t bytes_left_;
  Status error_;
  size_t written_ = 0;
  int failures_ = 0;
};

}  // namespace velmorin

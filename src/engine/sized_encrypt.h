// Encrypting a source whose size is only known once it has been read.
//
// A container records the content's size in its header, before the
// content; the receiver refuses a container whose content ends before that
// size (a final frame that came early looks like a truncated upload). The
// size the file system reports can be wrong: a file shrinks while it is
// read (a log being rotated), or a system file reports a page-sized size
// for a few bytes of content. So the sender counts what it read, and when
// the content ended early it encrypts once more from the start with the
// count as the recorded size.
//
// Content that runs past the recorded size (a file growing while it is
// read, a system file reporting size 0) is kept as it is: the receiver
// saves every authenticated byte and reports the size it wrote, so the
// container is sound, and a second pass over a growing file would only
// read more again.
// Thread-safety: no shared state; runs on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>

#include "base/byte_stream.h"
#include "base/status.h"

namespace velmorin {

// One encryption pass: encrypts the source from its start into the emptied
// container, recording `recorded_size` as the content's size, and answers
// how many content bytes it read.
using EncryptPass = std::function<Result<int64_t>(int64_t recorded_size)>;

// Runs `pass` with `recorded_size`. When the content ended before that
// size, runs it once more with the size read; when that second pass ends
// early again, fails with a DataLoss error (content that has grown again by
// then runs past the recorded size and is kept). Answers
// the size recorded in the finished container, or the first pass error.
Result<int64_t> EncryptWithTrueSize(const EncryptPass& pass, int64_t recorded_size);

// A source that passes another's bytes through and counts them.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(ByteSource& inner) : inner_(inner) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  int64_t count() const { return count_; }

 private:
  ByteSource& inner_;
  int64_t count_ = 0;
};

}  // namespace velmorin

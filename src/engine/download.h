// The copy of a container's plaintext into the download's target.
// App::Preview and App::Download (download.cc) run the receiving pipeline.
// Thread-safety: a function without shared state.
#pragma once

#include <cstdint>

#include "base/byte_stream.h"
#include "base/status.h"
#include "crypto/container_reader.h"

namespace velmorin {

// Copies the plaintext of `reader` into `target` until the container's
// final frame has been read, opening each chunk straight into a region the
// target lends (ByteSink::Lend; only authenticated plaintext is committed
// there). Answers the
// number of bytes written. Fails with the reader's or the target's error,
// or with StreamCorruptError() when the content ends shorter than the size
// the container's metadata records (a container cut off at a frame that
// was marked final: the final flag is not authenticated).
Result<int64_t> CopyPlaintext(decryptReader& reader, ByteSink& target);

}  // namespace velmorin

// AdaptiveDeflater: one raw deflate stream (RFC 1951) per archive entry
// that stops compressing where compressing does not pay.
//
// Deflate costs about twenty times more than everything else a folder
// send does, and data that is already compressed (photos, videos,
// archives) gains nothing from it. The deflater therefore measures the
// saving at checkpoints: at 16 KiB into the entry, then at doubling spans
// up to every 1 MiB. When a span saved less than 1/64 of its size, the
// stream switches to stored blocks (level 0) for the following input, and
// probes 16 KiB at the real level after 256 KiB, 512 KiB, ... up to every
// 8 MiB of stored input; a probe that saves enough switches back. The
// output is always one valid deflate stream, so entries keep method 8.
// Checkpoints end the current deflate block (Z_BLOCK), which costs a few
// bytes per checkpoint and nothing in history: matches still reach back
// across them.
//
// Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/byte_stream.h"
#include "base/status.h"

struct z_stream_s;

namespace velmorin {

class AdaptiveDeflater {
 public:
  // Checkpoint spacing, exposed for tests.
  static constexpr uint64_t kFirstCheck = 16 * 1024;
  static constexpr uint64_t kMaxCheck = 1024 * 1024;
  static constexpr uint64_t kFirstStoredRun = 256 * 1024;
  static constexpr uint64_t kMaxStoredRun = 8 * 1024 * 1024;
  static constexpr uint64_t kProbe = 16 * 1024;

  // A deflater at `level` (1..9) that writes its output to `out` (not
  // owned; must outlive the deflater).
  static Result<std::unique_ptr<AdaptiveDeflater>> Create(int level, ByteSink& out);
  ~AdaptiveDeflater();

  AdaptiveDeflater(const AdaptiveDeflater&) = delete;
  AdaptiveDeflater& operator=(const AdaptiveDeflater&) = delete;

  // Compresses `data` as the next part of the current stream.
  Status Write(std::span<const uint8_t> data);

  // Ends the current stream (final block) and starts a fresh one for the
  // next entry, at the full level again.
  Status Finish();

  // Discards the current stream without ending it.
  Status Reset();

  // Input bytes of the current stream that went into stored blocks.
  uint64_t stored_in() const { return stored_in_; }

 private:
  enum class Mode { kCompress, kStored, kProbe };

  struct ZStreamDeleter {
    void operator()(z_stream_s* s) const;
  };

  AdaptiveDeflater(int level, ByteSink& out);

  // Runs deflate on `data` with `flush` until the input is consumed and
  // the output drained (for Z_FINISH: until the stream has ended).
  Status Run(std::span<const uint8_t> data, int flush);
  // Switches the compression level, completing the current block first.
  Status SetLevel(int level);
  // Decides at the end of a span; may switch modes.
  Status Checkpoint();
  // True when the span since the last checkpoint saved enough.
  bool SpanPaid() const;
  void StartSpan(uint64_t length);
  void StartStream();

  const int level_;
  ByteSink& out_;
  std::unique_ptr<z_stream_s, ZStreamDeleter> zs_;
  std::vector<uint8_t> buf_;

  Mode mode_ = Mode::kCompress;
  uint64_t span_left_ = 0;   // input bytes until the next checkpoint
  uint64_t next_check_ = 0;  // length of the next compressed span
  uint64_t stored_run_ = 0;  // length of the next stored run
  uint64_t span_in_start_ = 0;
  uint64_t span_out_start_ = 0;
  uint64_t stored_in_ = 0;
};

}  // namespace velmorin

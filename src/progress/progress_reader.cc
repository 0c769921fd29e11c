/*
 * Each call checks cancellation before touching the wrapped source; bytes count when Read returns
 * them or Consume releases them, never on Lend, so lent bytes count once.
 */
#include "progress/progress_reader.h"

namespace velmorin {

Result<size_t> progressReader::Read(std::span<uint8_t> buf) {
  if (ctx_ && ctx_->IsCancelled()) return ctx_->Err();
  Result<size_t> got = reader_.Read(buf);
  if (got.ok() && *got > 0 && tracker_ != nullptr && !(ctx_ && ctx_->IsCancelled())) {
    tracker_->Update(static_cast<int64_t>(*got));
  }
  return got;
}

Result<std::span<const uint8_t>> progressReader::Lend(size_t max) {
  if (ctx_ && ctx_->IsCancelled()) return ctx_->Err();
  return reader_.Lend(max);
}

void progressReader::Consume(size_t n) {
  reader_.Consume(n);
  if (n > 0 && tracker_ != nullptr && !(ctx_ && ctx_->IsCancelled())) {
    tracker_->Update(static_cast<int64_t>(n));
  }
}

}  // namespace velmorin

#include "engine/sized_encrypt.h"

#include <string>

namespace velmorin {

Result<int64_t> EncryptWithTrueSize(const EncryptPass& pass, int64_t recorded_size) {
  ASSIGN_OR_RETURN(int64_t read, pass(recorded_size));
  if (read >= recorded_size) return recorded_size;
  const int64_t true_size = read;
  ASSIGN_OR_RETURN(read, pass(true_size));
  // Grown again since the first pass: kept, as content past the recorded
  // size is on every pass.
  if (read < true_size) {
    return DataLossError("source changed size while read: " + std::to_string(recorded_size) +
                         ", then " + std::to_string(true_size) + ", then " + std::to_string(read) +
                         " bytes");
  }
  return true_size;
}

Result<size_t> CountingSource::Read(std::span<uint8_t> buf) {
  ASSIGN_OR_RETURN(size_t n, inner_.Read(buf));
  count_ += static_cast<int64_t>(n);
  return n;
}

}  // namespace velmorin

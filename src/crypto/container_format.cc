/*
 * Checks the layout's derived sizes at compile time and builds the container's errors: three fixed
 * ones as statics made once on first use, and the version error anew with its number.
 */
#include "crypto/container_format.h"

#include <string>

namespace velmorin {

static_assert(kHeaderFixedSize == 47);
static_assert(kMetadataBlockOffset == 39);
// 65552 = 65536 bytes of chunk plaintext + the 16-byte tag.
static_assert(kMaxSealedChunkSize == 65552);

const Status& InvalidFormatError() {
  static const Status error(StatusCode::kDataLoss, "invalid file format");
  return error;
}

const Status& WrongCodeError() {
  static const Status error(StatusCode::kUnauthenticated, "wrong pickup code or damaged header");
  return error;
}

const Status& StreamCorruptError() {
  static const Status error(StatusCode::kDataLoss, "stream damaged or ended early");
  return error;
}

Status UnsupportedVersionError(int version) {
  return Status(StatusCode::kDataLoss, "unsupported container version: " + std::to_string(version));
}

}  // namespace velmorin

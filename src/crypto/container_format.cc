#include "crypto/container_format.h"

#include <string>

namespace velmorin {

static_assert(kHeaderFixedSize == 47);
static_assert(kMetadataBlockOffset == 39);
static_assert(kMaxSealedChunkSize == 65552);

const Status& InvalidFormatError() {
  static const Status error(StatusCode::kDataLoss, "ungültiges Dateiformat");
  return error;
}

const Status& WrongCodeError() {
  static const Status error(StatusCode::kUnauthenticated,
                            "falscher Abholcode oder Datei beschädigt");
  return error;
}

const Status& StreamCorruptError() {
  static const Status error(StatusCode::kDataLoss, "datenstrom beschädigt oder vorzeitig beendet");
  return error;
}

Status UnsupportedVersionError(int version) {
  return Status(StatusCode::kDataLoss, "nicht unterstützte Version: " + std::to_string(version));
}

}  // namespace velmorin

#include "base/byte_stream.h"

namespace velmorin {

Result<size_t> ReadFull(ByteSource& source, std::span<uint8_t> buf) {
  size_t total = 0;
  while (total < buf.size()) {
    Result<size_t> n = source.Read(buf.subspan(total));
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    total += *n;
  }
  return total;
}

}  // namespace velmorin

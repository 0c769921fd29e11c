// Feeds arbitrary bytes to the container's header parser and plaintext
// reader, with the same key function as the seed corpus, and checks the
// reader's own bookkeeping along the way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/byte_stream.h"
#include "crypto/container_format.h"
#include "crypto/container_reader.h"
#include "fuzz/fuzz_key.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Hands out the input in pieces of varying size, as a network body would.
class PieceSource : public velmorin::ByteSource {
 public:
  PieceSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  velmorin::Result<size_t> Read(std::span<uint8_t> buf) override {
    static constexpr size_t kPieces[] = {3, 4096, 1, 70000, 17};
    size_t n = std::min({buf.size(), size_ - pos_, kPieces[turn_++ % 5]});
    std::copy(data_ + pos_, data_ + pos_ + n, buf.data());
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t turn_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorin;
  PieceSource source(data, size);
  Result<DecryptedStream> opened = DecryptStreamHeaderWithKey(source, fuzz::FuzzKey);
  if (!opened.ok()) return 0;
  Check(source.consumed() >= kHeaderFixedSize + kTagSize);

  static constexpr size_t kReads[] = {1, 65536, 100, 70001, 7};
  std::vector<uint8_t> buf(70001);
  int64_t total = 0;
  for (size_t turn = 0;; ++turn) {
    Result<size_t> n = opened->reader->Read(std::span<uint8_t>(buf).first(kReads[turn % 5]));
    if (!n.ok()) {
      // A failure is one of the reader's own errors (this source never
      // fails) and stays put.
      Check(n.status().SameAs(StreamCorruptError()));
      Check(opened->reader->Read(buf).status().SameAs(n.status()));
      break;
    }
    if (*n == 0) {
      Check(opened->reader->FinalFrameSeen());
      break;
    }
    Check(*n <= kReads[turn % 5]);
    total += static_cast<int64_t>(*n);
    Check(opened->reader->PlaintextDelivered() == total);
  }
  Check(source.consumed() <= size);
  return 0;
}

// Feeds arbitrary bytes to the container's header parser and plaintext
// reader, with the same key function as the seed corpus, and checks the
// reader's own bookkeeping along the way, once through a source that only
// reads and once through one that lends.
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
// Either it only reads (the reader then goes through ByteSource's lending
// fallback) or it lends views of the input itself, in other piece sizes.
class PieceSource : public velmorin::ByteSource {
 public:
  PieceSource(const uint8_t* data, size_t size, bool lends)
      : data_(data), size_(size), lends_(lends) {}
  velmorin::Result<size_t> Read(std::span<uint8_t> buf) override {
    static constexpr size_t kPieces[] = {3, 4096, 1, 70000, 17};
    size_t n = std::min({buf.size(), size_ - pos_, kPieces[turn_++ % 5]});
    std::copy(data_ + pos_, data_ + pos_ + n, buf.data());
    pos_ += n;
    return n;
  }
  velmorin::Result<std::span<const uint8_t>> Lend(size_t max) override {
    if (!lends_) return ByteSource::Lend(max);
    static constexpr size_t kPieces[] = {65552, 2, 15, 333, 16};
    if (lent_ == 0) lent_ = kPieces[turn_++ % 5];
    return std::span<const uint8_t>(data_ + pos_, std::min({max, lent_, size_ - pos_}));
  }
  void Consume(size_t n) override {
    if (!lends_) return ByteSource::Consume(n);
    Check(n <= size_ - pos_);
    pos_ += n;
    lent_ = 0;
  }
  size_t consumed() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  bool lends_;
  size_t pos_ = 0;
  size_t lent_ = 0;
  size_t turn_ = 0;
};

// What the reader made of one stream.
struct Outcome {
  bool header_ok = false;
  bool read_ok = false;
  int64_t delivered = 0;
  size_t consumed = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome ReadContainer(const uint8_t* data, size_t size, bool lends) {
  using namespace velmorin;
  Outcome outcome;
  PieceSource source(data, size, lends);
  Result<DecryptedStream> opened = DecryptStreamHeaderWithKey(source, fuzz::FuzzKey);
  if (!opened.ok()) return outcome;
  outcome.header_ok = true;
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
      outcome.read_ok = true;
      break;
    }
    Check(*n <= kReads[turn % 5]);
    total += static_cast<int64_t>(*n);
    Check(opened->reader->PlaintextDelivered() == total);
  }
  Check(source.consumed() <= size);
  outcome.delivered = total;
  outcome.consumed = source.consumed();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Lending or not, the reader makes the same of every stream.
  Check(ReadContainer(data, size, /*lends=*/false) == ReadContainer(data, size, /*lends=*/true));
  return 0;
}

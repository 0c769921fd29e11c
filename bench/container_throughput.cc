// Container encrypt and decrypt throughput as a plain program, for builds
// without Google Benchmark (the Windows build, run under Wine) to be set
// against the Linux build of the same code.
//
// Usage: container_throughput [MiB] [rounds]   (defaults 256 and 5)
// Built by the bench preset (build/bench/bench/container_throughput) and by
// the windows preset with -DVELMORIN_BUILD_BENCH=ON
// (build/windows/bench/container_throughput.exe).
// Streams MiB of random content from memory through EncryptStreamWithKey (a
// fixed key, so that PBKDF2 is not measured) into a preallocated sink, then
// the container back through the reader in 64 KiB reads; prints the median
// of the rounds for each direction in MB/s (10^6 bytes per second).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/byte_stream.h"
#include "crypto/container_reader.h"
#include "crypto/container_writer.h"
#include "crypto/random_bytes.h"

namespace velmorin {
namespace {

using Clock = std::chrono::steady_clock;

ContentKey FixedKey(std::span<const uint8_t>) {
  ContentKey key;
  std::memset(key.mutable_bytes().data(), 0x42, ContentKey::kSize);
  return key;
}

// Appends into memory reserved in advance and lends regions of it.
class PreallocatedSink : public ByteSink {
 public:
  explicit PreallocatedSink(size_t capacity) : bytes_(capacity) {}
  Status Write(std::span<const uint8_t> data) override {
    if (data.size() > bytes_.size() - size_) return IoError("sink full");
    std::memcpy(bytes_.data() + size_, data.data(), data.size());
    size_ += data.size();
    return Status::Ok();
  }
  Result<std::span<uint8_t>> Lend(size_t min) override {
    if (min > bytes_.size() - size_) return IoError("sink full");
    return std::span<uint8_t>(bytes_).subspan(size_, min);
  }
  Status Commit(size_t n) override {
    size_ += n;
    return Status::Ok();
  }
  std::span<const uint8_t> bytes() const { return std::span<const uint8_t>(bytes_).first(size_); }
  void Clear() { size_ = 0; }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Run(size_t mib, int rounds) {
  const size_t size = mib << 20;
  std::vector<uint8_t> content(size);
  if (!RandomBytes(content).ok()) return 1;
  PreallocatedSink container(size + size / 1024 + 4096);
  std::vector<uint8_t> out(size);
  std::vector<double> enc, dec;
  for (int r = 0; r < rounds; ++r) {
    container.Clear();
    MemorySource source(content);
    const auto t0 = Clock::now();
    Status st = EncryptStreamWithKey(source, container, FixedKey,
                                     FileMetadata{"x", static_cast<int64_t>(size), false});
    const auto t1 = Clock::now();
    if (!st.ok()) {
      std::fprintf(stderr, "encrypt: %s\n", st.ToString().c_str());
      return 1;
    }
    MemorySource sealed(container.bytes());
    const auto t2 = Clock::now();
    Result<DecryptedStream> stream = DecryptStreamHeaderWithKey(sealed, FixedKey);
    if (!stream.ok()) return 1;
    size_t got = 0;
    for (;;) {
      // The last read, into one spare byte, must find the end.
      uint8_t spare;
      const std::span<uint8_t> window =
          got < size ? std::span<uint8_t>(out).subspan(got, std::min<size_t>(65536, size - got))
                     : std::span<uint8_t>(&spare, 1);
      Result<size_t> n = stream->reader->Read(window);
      if (!n.ok()) return 1;
      if (*n == 0) break;
      if (got == size) return 1;  // more than was sealed
      got += *n;
    }
    const auto t3 = Clock::now();
    if (got != size || std::memcmp(out.data(), content.data(), size) != 0) {
      std::fprintf(stderr, "round trip differs\n");
      return 1;
    }
    enc.push_back(std::chrono::duration<double>(t1 - t0).count());
    dec.push_back(std::chrono::duration<double>(t3 - t2).count());
  }
  std::printf("content %zu MiB, %d rounds, medians: encrypt %.0f MB/s, decrypt %.0f MB/s\n", mib,
              rounds, double(size) / Median(enc) / 1e6, double(size) / Median(dec) / 1e6);
  return 0;
}

}  // namespace
}  // namespace velmorin

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  return velmorin::Run(std::max<size_t>(mib, 1), std::max(rounds, 1));
}

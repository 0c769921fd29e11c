// Container throughput against a bare AES-256-GCM loop, and the cost of one
// key derivation.
//
// All runs work in memory on the same 256 MiB of content: the bare loop
// seals (opens) it in 64 KiB pieces straight from the input into an output
// area; the container runs stream it from a MemorySource through
// EncryptStreamWithKey (a key fixed in advance, so that PBKDF2 is measured
// on its own) into a preallocated sink, and through the plaintext reader
// into an output area in 64 KiB reads. Both in-memory ends lend their memory,
// as the bare loop works on its buffers in place. StreamCopiesOnly shows
// what two copies of the content through a 64 KiB buffer cost on their own.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "base/byte_stream.h"
#include "crypto/container_reader.h"
#include "crypto/container_writer.h"
#include "crypto/pickup_key.h"

namespace velmorin {
namespace {

constexpr size_t kContentSize = size_t{256} << 20;
constexpr size_t kPiece = 65536;
constexpr size_t kSealedPiece = kPiece + 16;

const std::vector<uint8_t>& Content() {
  static const std::vector<uint8_t> content = [] {
    std::vector<uint8_t> c(kContentSize);
    RAND_bytes(c.data(), static_cast<int>(c.size()));
    return c;
  }();
  return content;
}

ContentKey FixedKey(std::span<const uint8_t>) {
  ContentKey key;
  std::memset(key.mutable_bytes().data(), 0x42, ContentKey::kSize);
  return key;
}

// Writes into memory reserved in advance, as a file sink would write into
// the page cache, and lends regions of it, as the bare loop seals straight
// into its output area.
class PreallocatedSink : public ByteSink {
 public:
  explicit PreallocatedSink(size_t capacity) : bytes_(capacity) {}
  Status Write(std::span<const uint8_t> data) override {
    if (data.size() > bytes_.size() - size_) return IoError("full");
    std::memcpy(bytes_.data() + size_, data.data(), data.size());
    size_ += data.size();
    return Status::Ok();
  }
  Result<std::span<uint8_t>> Lend(size_t min) override {
    if (min > bytes_.size() - size_) return IoError("full");
    return std::span<uint8_t>(bytes_).subspan(size_, min);
  }
  Status Commit(size_t n) override {
    size_ += n;
    return Status::Ok();
  }
  void Rewind() { size_ = 0; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

size_t ContainerCapacity() { return kContentSize / kPiece * (kSealedPiece + 5) + 4096; }

void BareSeal(benchmark::State& state) {
  const std::vector<uint8_t>& in = Content();
  std::vector<uint8_t> out(kContentSize / kPiece * kSealedPiece);
  const ContentKey key = FixedKey({});
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr);
  uint8_t nonce[12] = {};
  for (auto _ : state) {
    for (size_t i = 0; i < kContentSize / kPiece; ++i) {
      nonce[11] = static_cast<uint8_t>(i);
      uint8_t* o = out.data() + i * kSealedPiece;
      int len = 0, fin = 0;
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_EncryptUpdate(ctx, o, &len, in.data() + i * kPiece, kPiece);
      EVP_EncryptFinal_ex(ctx, o + len, &fin);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + kPiece);
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

void BareOpen(benchmark::State& state) {
  const std::vector<uint8_t>& in = Content();
  const ContentKey key = FixedKey({});
  std::vector<uint8_t> sealed(kContentSize / kPiece * kSealedPiece);
  std::vector<uint8_t> out(kContentSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t nonce[12] = {};
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr);
  for (size_t i = 0; i < kContentSize / kPiece; ++i) {
    nonce[11] = static_cast<uint8_t>(i);
    uint8_t* o = sealed.data() + i * kSealedPiece;
    int len = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, o, &len, in.data() + i * kPiece, kPiece);
    EVP_EncryptFinal_ex(ctx, o + len, &fin);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + kPiece);
  }
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes().data(), nullptr);
  for (auto _ : state) {
    for (size_t i = 0; i < kContentSize / kPiece; ++i) {
      nonce[11] = static_cast<uint8_t>(i);
      uint8_t* s = sealed.data() + i * kSealedPiece;
      int len = 0, fin = 0;
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
      EVP_DecryptUpdate(ctx, out.data() + i * kPiece, &len, s, kPiece);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, s + kPiece);
      if (EVP_DecryptFinal_ex(ctx, out.data() + i * kPiece + len, &fin) != 1) {
        state.SkipWithError("tag mismatch");
        break;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

void ContainerEncrypt(benchmark::State& state) {
  const std::vector<uint8_t>& in = Content();
  PreallocatedSink sink(ContainerCapacity());
  for (auto _ : state) {
    sink.Rewind();
    MemorySource source(in);
    Status status = EncryptStreamWithKey(source, sink, FixedKey, {"bench.bin", 0, false});
    if (!status.ok()) state.SkipWithError(status.message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

void ContainerDecrypt(benchmark::State& state) {
  const std::vector<uint8_t>& in = Content();
  PreallocatedSink container(ContainerCapacity());
  {
    MemorySource source(in);
    if (!EncryptStreamWithKey(source, container, FixedKey, {"bench.bin", 0, false}).ok()) {
      state.SkipWithError("encrypt failed");
      return;
    }
  }
  std::vector<uint8_t> out(kContentSize);
  for (auto _ : state) {
    MemorySource source(container.bytes());
    Result<DecryptedStream> opened = DecryptStreamHeaderWithKey(source, FixedKey);
    if (!opened.ok()) {
      state.SkipWithError(opened.status().message().c_str());
      break;
    }
    size_t at = 0;
    for (;;) {
      Result<size_t> n = opened->reader->Read(
          std::span<uint8_t>(out).subspan(at, std::min(kPiece, out.size() - at)));
      if (!n.ok() || *n == 0) break;
      at += *n;
    }
    if (at != kContentSize) state.SkipWithError("short plaintext");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

// For reference: only the two copies that in-memory byte-stream ends cost
// any writer or reader (source into its buffer, its buffer into the sink),
// with no cryptography at all.
void StreamCopiesOnly(benchmark::State& state) {
  const std::vector<uint8_t>& in = Content();
  std::vector<uint8_t> buffer(kPiece);
  std::vector<uint8_t> out(kContentSize);
  for (auto _ : state) {
    for (size_t i = 0; i < kContentSize / kPiece; ++i) {
      std::memcpy(buffer.data(), in.data() + i * kPiece, kPiece);
      benchmark::ClobberMemory();
      std::memcpy(out.data() + i * kPiece, buffer.data(), kPiece);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kContentSize));
}

void DeriveKey(benchmark::State& state) {
  const uint8_t salt[16] = {1, 2, 3};
  for (auto _ : state) {
    ContentKey key = deriveKey("Kx7pQ2mZr9wA", salt);
    benchmark::DoNotOptimize(key.bytes().data());
  }
}

BENCHMARK(BareSeal)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(ContainerEncrypt)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BareOpen)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(ContainerDecrypt)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(StreamCopiesOnly)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(DeriveKey)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmorin

BENCHMARK_MAIN();

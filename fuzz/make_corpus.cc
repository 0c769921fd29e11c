// Writes the seed corpus of container_reader_fuzz: containers under the fuzz
// key (fuzz_key.h) that reach every part of the reader, including frames
// shorter than a full chunk. Usage: make_corpus OUTPUT_DIR
#include <cstdio>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "crypto/chunk_sealer.h"
#include "crypto/container_writer.h"
#include "fuzz/fuzz_key.h"

namespace {

using namespace velmorin;

// Creates or replaces the file at `path`. Returns false when it cannot be opened, the write is
// short or closing fails; an opened file is closed in every case.
bool Save(const std::string& path, std::span<const uint8_t> bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// Encrypts `content` under FuzzKey with metadata `m` in memory; nothing is written when encryption
// fails.
bool Container(const std::string& path, const std::string& content, const FileMetadata& m) {
  MemorySource source(content);
  MemorySink sink;
  return EncryptStreamWithKey(source, sink, fuzz::FuzzKey, m).ok() && Save(path, sink.bytes());
}

// Frames of a few bytes each: "Hello, ", an empty one, "world" (final).
bool SmallFrames(const std::string& path) {
  // An empty plaintext yields just the header and its empty final frame. The metadata claims 12
  // bytes, the length of "Hello, " (7) plus "world" (5).
  MemorySource empty(std::string{});
  MemorySink sink;
  if (!EncryptStreamWithKey(empty, sink, fuzz::FuzzKey, {"hello.txt", 12, false}).ok()) {
    return false;
  }
  std::vector<uint8_t> bytes = sink.bytes();
  bytes.resize(bytes.size() - 21);  // drop the empty final frame
  NoncePrefix prefix;
  // After the cut, the last 8 bytes left serve as the nonce prefix of the hand-made frames.
  std::copy(bytes.end() - 8, bytes.end(), prefix.begin());
  // The key comes from FuzzKey over the 16 bytes at offset 9.
  Result<ChunkSealer> gcm = ChunkSealer::Create(fuzz::FuzzKey(std::span(bytes).subspan(9, 16)));
  if (!gcm.ok()) return false;
  MemorySink frames;
  std::vector<uint8_t> scratch;
  const std::string hello = "Hello, ", world = "world";
  // Indices run 0, 1, 2 in order, and only the third is marked final.
  if (!writeChunk(frames, *gcm, prefix, 0, false,
                  {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, scratch)
           .ok() ||
      !writeChunk(frames, *gcm, prefix, 1, false, {}, scratch).ok() ||
      !writeChunk(frames, *gcm, prefix, 2, true,
                  {reinterpret_cast<const uint8_t*>(world.data()), world.size()}, scratch)
           .ok()) {
    return false;
  }
  bytes.insert(bytes.end(), frames.bytes().begin(), frames.bytes().end());
  return Save(path, bytes);
}

}  // namespace

// Exits 2 on a wrong argument count and 1 when any file fails; && stops at the first failure, so
// later files are not written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string page = "<html><body>404 Not Found</body></html>";
  const bool ok =
      Container(dir + "/empty", "", {"leer.txt", 0, false}) &&
      Container(dir + "/one_chunk", "hello world\n", {"<a&b>\n\"c\".txt", 12, false}) &&
      Container(dir + "/two_chunks", std::string(65536 + 10, 'x'), {"ordner.zip", 65546, true}) &&
      SmallFrames(dir + "/small_frames") &&
      Save(dir + "/error_page", {reinterpret_cast<const uint8_t*>(page.data()), page.size()});
  return ok ? 0 : 1;
}

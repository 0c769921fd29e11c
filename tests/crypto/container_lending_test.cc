// The container writer and reader over every kind of source and sink: ones
// that lend their own memory, ones that lend in odd pieces, and ones that
// only Read or Write (the byte streams' fallbacks). Each writes the frames
// that writeChunk, the copying form, writes for the same key and prefix.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "crypto/container_format.h"
#include "crypto/container_reader.h"
#include "crypto/container_writer.h"
#include "tests/crypto/test_streams.h"

namespace velmorin {
namespace {

using testing::Bytes;
using testing::LendingPieceSource;
using testing::Pattern;
using testing::PieceSource;
using testing::ReadAll;
using testing::RoomySink;
using testing::WriteOnlySink;

// Cheap in place of deriveKey, and still depending on every salt byte.
ContentKey SaltKey(std::span<const uint8_t> salt) {
  // Key byte i mixes the salt byte at i modulo the salt length with i, wrapping modulo 256. The
  // salt must not be empty, because i % salt.size() divides by its length.
  ContentKey key;
  for (size_t i = 0; i < ContentKey::kSize; ++i) {
    key.mutable_bytes()[i] = static_cast<uint8_t>(salt[i % salt.size()] * 3 + i);
  }
  return key;
}

enum class SourceKind { kReadOnly, kLendingPieces, kMemory };
enum class SinkKind { kWriteOnly, kMemory, kRoomy };

std::unique_ptr<ByteSource> MakeSource(SourceKind kind, std::span<const uint8_t> data) {
  switch (kind) {
    case SourceKind::kReadOnly:
      return std::make_unique<PieceSource>(data);
    case SourceKind::kLendingPieces:
      return std::make_unique<LendingPieceSource>(data);
    case SourceKind::kMemory:
      return std::make_unique<MemorySource>(data);
  }
  // Reached only for a value outside the enumerators.
  return nullptr;
}

Bytes Encrypt(SourceKind source_kind, SinkKind sink_kind, const Bytes& plaintext) {
  std::unique_ptr<ByteSource> source = MakeSource(source_kind, plaintext);
  const FileMetadata metadata{"daten.bin", static_cast<int64_t>(plaintext.size()), false};
  // The lambda works on any ByteSink. Each case returns its sink's bytes while that sink is still
  // in scope.
  auto encrypt = [&](ByteSink& sink) {
    Status status = EncryptStreamWithKey(*source, sink, SaltKey, metadata);
    EXPECT_TRUE(status.ok()) << status.ToString();
  };
  switch (sink_kind) {
    case SinkKind::kWriteOnly: {
      WriteOnlySink sink;
      encrypt(sink);
      return sink.bytes();
    }
    case SinkKind::kMemory: {
      MemorySink sink;
      encrypt(sink);
      return sink.bytes();
    }
    case SinkKind::kRoomy: {
      RoomySink sink;
      encrypt(sink);
      return sink.bytes();
    }
  }
  return {};
}

// The frames writeChunk writes for `plaintext` under the key and nonce
// prefix found in `container`'s header.
Bytes FramesOfTheCopyingForm(const Bytes& container, const Bytes& plaintext) {
  // Bytes 37 and 38, read big-endian, give the length that follows the fixed header, and the first
  // frame starts right after it. The 16 bytes from offset 9 go to SaltKey to rebuild the writer's
  // key, and the nonce prefix is the kNoncePrefixSize bytes just before the first frame.
  const size_t block = (size_t{container.at(37)} << 8) | container.at(38);
  const size_t first_frame = kHeaderFixedSize + block;
  Result<ChunkSealer> gcm = ChunkSealer::Create(SaltKey(std::span(container).subspan(9, 16)));
  EXPECT_TRUE(gcm.ok());
  NoncePrefix prefix;
  std::copy(container.begin() + static_cast<ptrdiff_t>(first_frame - kNoncePrefixSize),
            container.begin() + static_cast<ptrdiff_t>(first_frame), prefix.begin());
  MemorySink frames;
  Bytes scratch;
  // Rounds up, with at least one chunk, so an empty plaintext still gets one final frame of 0
  // bytes. For kChunkSize + 1 bytes: 2 chunks, the last holding 1 byte. i + 1 == count marks that
  // last frame as final.
  const size_t count = std::max<size_t>(1, (plaintext.size() + kChunkSize - 1) / kChunkSize);
  for (size_t i = 0; i < count; ++i) {
    const size_t at = i * kChunkSize;
    const size_t n = std::min(kChunkSize, plaintext.size() - at);
    EXPECT_TRUE(writeChunk(frames, *gcm, prefix, static_cast<uint32_t>(i), i + 1 == count,
                           std::span<const uint8_t>(plaintext).subspan(at, n), scratch)
                    .ok());
  }
  return frames.bytes();
}

// The status, plus whatever plaintext arrived before it.
struct Received {
  Status status;
  Bytes plaintext;
};

Received Decrypt(SourceKind kind, const Bytes& container, size_t read_size) {
  std::unique_ptr<ByteSource> source = MakeSource(kind, container);
  Received r;
  // If the header fails to open, the result carries the error and an empty plaintext.
  Result<DecryptedStream> opened = DecryptStreamHeaderWithKey(*source, SaltKey);
  if (!opened.ok()) {
    r.status = opened.status();
    return r;
  }
  r.status = ReadAll(*opened->reader, read_size, r.plaintext);
  // The reader's own count must match the bytes actually collected.
  EXPECT_EQ(opened->reader->PlaintextDelivered(), static_cast<int64_t>(r.plaintext.size()));
  return r;
}

class ContainerLendingTest : public ::testing::TestWithParam<std::tuple<SourceKind, SinkKind>> {};

TEST_P(ContainerLendingTest, WritesTheCopyingFormsFramesAndEveryReaderGetsThePlaintextBack) {
  const auto [source_kind, sink_kind] = GetParam();
  for (size_t n :
       {size_t{0}, size_t{1}, kChunkSize - 1, kChunkSize, kChunkSize + 1, 3 * kChunkSize + 4321}) {
    SCOPED_TRACE(n);
    const Bytes plaintext = Pattern(n, 7);
    const Bytes container = Encrypt(source_kind, sink_kind, plaintext);
    const Bytes frames = FramesOfTheCopyingForm(container, plaintext);
    // Only the trailing frames are compared; what comes before them is the header.
    ASSERT_GE(container.size(), frames.size());
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(),
                           container.end() - static_cast<ptrdiff_t>(frames.size())));

    for (SourceKind reader_kind :
         {SourceKind::kReadOnly, SourceKind::kLendingPieces, SourceKind::kMemory}) {
      // Reads smaller than, equal to and larger than one chunk.
      for (size_t read_size : {size_t{1000}, kChunkSize, size_t{200000}}) {
        SCOPED_TRACE(::testing::Message() << "reader source " << static_cast<int>(reader_kind)
                                          << ", reads of " << read_size);
        const Received r = Decrypt(reader_kind, container, read_size);
        ASSERT_TRUE(r.status.ok()) << r.status.ToString();
        EXPECT_TRUE(r.plaintext == plaintext);
      }
    }
  }
}

// All 3 × 3 = 9 source and sink pairs run the test.
INSTANTIATE_TEST_SUITE_P(
    SourcesAndSinks, ContainerLendingTest,
    ::testing::Combine(
        ::testing::Values(SourceKind::kReadOnly, SourceKind::kLendingPieces, SourceKind::kMemory),
        ::testing::Values(SinkKind::kWriteOnly, SinkKind::kMemory, SinkKind::kRoomy)));

TEST(ContainerLendingWriterTest, AsksForNoMoreThanOneChunkWhateverTheContentsSize) {
  const Bytes plaintext = Pattern(5 * kChunkSize + 3);
  LendingPieceSource source(plaintext);
  MemorySink sink;
  ASSERT_TRUE(EncryptStreamWithKey(source, sink, SaltKey, {"x", 0, false}).ok());
  // Every byte is taken, and the largest request equals kChunkSize: one chunk at a time, never the
  // whole five-chunk content.
  EXPECT_EQ(source.consumed(), plaintext.size());
  EXPECT_EQ(source.largest_ask(), kChunkSize);
}

TEST(ContainerLendingWriterTest, PassesLendingSourceAndSinkFailuresOnUnchanged) {
  const Bytes plaintext = Pattern(200000);
  const Status source_error = IoError("Lesefehler");
  // Source failures at the start, inside the first chunk, at the first chunk boundary and inside
  // the second chunk. SameAs requires the very status the source gave.
  for (size_t fail_at : {size_t{0}, size_t{1000}, kChunkSize, size_t{70000}}) {
    SCOPED_TRACE(fail_at);
    LendingPieceSource source(plaintext, fail_at, source_error);
    MemorySink sink;
    EXPECT_TRUE(EncryptStreamWithKey(source, sink, SaltKey, {"x", 0, false}).SameAs(source_error));
  }
  // Calls on the sink: Write (header), then Lend and Commit per frame.
  const Status sink_error = IoError("Datenträger voll");
  // 200000 bytes make 4 frames (3 × 65536 + 3392), so the sink sees Write, then Lend and Commit
  // for frames 0 to 3. Call 6 is the Commit of frame 2.
  for (int fail_at : {0, 1, 2, 3, 4, 6}) {
    SCOPED_TRACE(fail_at);
    MemorySource source(plaintext);
    RoomySink sink(fail_at, sink_error);
    EXPECT_TRUE(EncryptStreamWithKey(source, sink, SaltKey, {"x", 0, false}).SameAs(sink_error));
  }
}

// Damage to a three-frame container (65536 + 65536 + 100 bytes), read
// through lending sources in whole chunks and in smaller reads.
class ContainerLendingDamageTest : public ::testing::Test {
 protected:
  // Frame 0 starts after the fixed header and its length field. Frames 0 and 1 are full, each a
  // frame header plus kMaxSealedChunkSize, so frame_[2] marks the last frame, which holds 100
  // bytes.
  void SetUp() override {
    plaintext_ = Pattern(2 * kChunkSize + 100, 3);
    container_ = Encrypt(SourceKind::kMemory, SinkKind::kMemory, plaintext_);
    const size_t block = (size_t{container_[37]} << 8) | container_[38];
    frame_[0] = kHeaderFixedSize + block;
    frame_[1] = frame_[0] + kFrameHeaderSize + kMaxSealedChunkSize;
    frame_[2] = frame_[1] + kFrameHeaderSize + kMaxSealedChunkSize;
  }
  Bytes plaintext_;
  Bytes container_;
  size_t frame_[3];
};

TEST_F(ContainerLendingDamageTest, FlippedBitsAndCutsAreReportedAndLeaveNoUnverifiedPlaintext) {
  struct Case {
    const char* name;
    bool flip;  // flip a bit at `at`; otherwise cut the stream there
    size_t at;
    size_t delivered;
  };
  // `delivered` is what must arrive before the error. Damage in frame 1 lets only frame 0 through,
  // and damage in the last frame lets two chunks through. A cut at frame_[2] ends after two frames
  // not marked final, which is corruption even though nothing was damaged.
  const Case cases[] = {
      {"bit in frame 1's ciphertext", true, frame_[1] + kFrameHeaderSize + 40000, kChunkSize},
      {"bit in frame 1's tag", true, frame_[2] - 1, kChunkSize},
      {"bit in the last frame", true, frame_[2] + kFrameHeaderSize + 3, 2 * kChunkSize},
      {"cut within frame 1's ciphertext", false, frame_[1] + kFrameHeaderSize + 40000, kChunkSize},
      {"cut within frame 1's tag", false, frame_[2] - 7, kChunkSize},
      {"cut within the last tag", false, container_.size() - 1, 2 * kChunkSize},
      {"cut after frame 1", false, frame_[2], 2 * kChunkSize},
  };
  for (const Case& c : cases) {
    Bytes damaged = container_;
    if (c.flip) {
      damaged.at(c.at) ^= 0x08;
    } else {
      damaged.resize(c.at);
    }
    for (SourceKind kind : {SourceKind::kMemory, SourceKind::kLendingPieces}) {
      for (size_t read_size : {size_t{1000}, kChunkSize, size_t{100000}}) {
        SCOPED_TRACE(::testing::Message() << c.name << ", source " << static_cast<int>(kind)
                                          << ", reads of " << read_size);
        std::unique_ptr<ByteSource> source = MakeSource(kind, damaged);
        Result<DecryptedStream> opened = DecryptStreamHeaderWithKey(*source, SaltKey);
        ASSERT_TRUE(opened.ok());
        Bytes buf(read_size);
        Bytes got;
        Result<size_t> n = size_t{0};
        // Reads until an error or a 0-byte read; every case must end in the error.
        while ((n = opened->reader->Read(buf)).ok() && *n > 0) {
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
        }
        ASSERT_FALSE(n.ok());
        EXPECT_TRUE(n.status().SameAs(StreamCorruptError())) << n.status().ToString();
        // The error is sticky: a further Read reports it again.
        EXPECT_TRUE(opened->reader->Read(buf).status().SameAs(StreamCorruptError()));
        EXPECT_EQ(got.size(), c.delivered);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plaintext_.begin()));
        // Nothing of the failed chunk stays in the caller's buffer, though
        // it was opened there piece by piece.
        const auto failed = plaintext_.begin() + static_cast<ptrdiff_t>(c.delivered);
        // Looks for up to 32 bytes of the first undelivered plaintext anywhere in the buffer.
        // Finding them would mean bytes opened before the tag check were left behind.
        const size_t probe = std::min<size_t>(32, plaintext_.end() - failed);
        EXPECT_EQ(std::search(buf.begin(), buf.end(), failed, failed + probe), buf.end());
      }
    }
  }
}

TEST_F(ContainerLendingDamageTest, LendingSourceFailurePassesUnchangedOnlyAtAFrameLength) {
  const Status network = UnavailableError("Verbindung abgebrochen");
  struct Case {
    size_t fail_at;
    const Status* expected;
  };
  // A source failure exactly at the start of frame 1, or 3 bytes into it, passes on unchanged.
  // From 4 bytes in, the reader reports corruption instead. Frame 0 arrives in every case.
  const Case cases[] = {
      {frame_[1], &network},
      {frame_[1] + 3, &network},
      {frame_[1] + 4, &StreamCorruptError()},
      {frame_[1] + 300, &StreamCorruptError()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    LendingPieceSource source(container_, c.fail_at, network);
    Result<DecryptedStream> opened = DecryptStreamHeaderWithKey(source, SaltKey);
    ASSERT_TRUE(opened.ok());
    Bytes got;
    Status status = ReadAll(*opened->reader, kChunkSize, got);
    EXPECT_TRUE(status.SameAs(*c.expected)) << status.ToString();
    EXPECT_EQ(got.size(), kChunkSize);
  }
}

TEST_F(ContainerLendingDamageTest, ReaderAsksForOneSealedChunkAtMostAndStopsAtTheFinalFrame) {
  Bytes extended = container_;
  // 500 bytes follow the final frame. The reader must stop at that frame without error, consume
  // exactly the original container, and never ask for more than one sealed chunk, even with reads
  // of 100000.
  extended.resize(extended.size() + 500, 0x77);
  LendingPieceSource source(extended);
  const Received r = [&] {
    Received out;
    Result<DecryptedStream> opened = DecryptStreamHeaderWithKey(source, SaltKey);
    EXPECT_TRUE(opened.ok());
    if (opened.ok()) out.status = ReadAll(*opened->reader, 100000, out.plaintext);
    return out;
  }();
  ASSERT_TRUE(r.status.ok()) << r.status.ToString();
  EXPECT_TRUE(r.plaintext == plaintext_);
  EXPECT_EQ(source.consumed(), container_.size());
  EXPECT_EQ(source.largest_ask(), kMaxSealedChunkSize);
}

}  // namespace
}  // namespace velmorin

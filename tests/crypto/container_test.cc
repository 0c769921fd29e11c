/*
 * Exercises the encrypted container end to end. EncryptStreamWithKey writes a 47-byte fixed header
 * around a sealed metadata block, followed by length-prefixed frames. DecryptStreamHeaderWithKey
 * and its reader turn these back into metadata and plaintext. Most tests replace the real key
 * derivation with TestKey, then walk the produced bytes with ParseLayout to check sizes, flags and
 * offsets without relying on the reader. Receive drives a reader to its end and records both
 * statuses, the delivered count and how the reader answers one more Read. The damage tests break
 * one spot, chosen from the parsed Layout, in a copy of a three-frame container and expect a fixed
 * error and a fixed amount of plaintext delivered first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/container_format.h"
#include "crypto/container_reader.h"
#include "crypto/container_writer.h"
#include "tests/crypto/test_streams.h"
#include "tests/support/failing_sink.h"

namespace velmorin {
namespace {

using testing::Bytes;
using testing::Pattern;
using testing::PieceSource;
using testing::ReadAll;
using testing::ToBytes;

// A cheap stand-in for deriveKey that still depends on every salt byte, so
// that the stream logic can be tested without 100000 PBKDF2 rounds.
ContentKey TestKey(std::span<const uint8_t> salt) {
  ContentKey key;
  for (size_t i = 0; i < ContentKey::kSize; ++i) {
    // Key byte i is salt byte i modulo the salt length XORed with 0x5c + i, so changing any salt
    // byte changes the key; with a 16-byte salt, key byte 17 is salt[1] ^ (0x5c + 17).
    key.mutable_bytes()[i] = static_cast<uint8_t>(salt[i % salt.size()] ^ (0x5c + i));
  }
  return key;
}

// Reads four bytes at `at` as a big-endian unsigned value, the encoding of frame lengths; bytes 00
// 00 01 02 give 258.
uint32_t GetBigEndian32(const Bytes& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// One frame as laid out in the bytes: the offset of its 4-byte length, the sealed size that length
// records (plaintext plus a 16-byte tag), and the flag byte after it.
struct Frame {
  size_t offset;
  uint32_t length;
  uint8_t flag;
};

// The container's layout as the format describes it, walked from the bytes.
struct Layout {
  // Sealed metadata size from the two big-endian bytes at offsets 37 and 38, that is the JSON plus
  // a 16-byte tag.
  size_t metadata_block_size;
  // Magic 8, version 1, salt 16, metadata nonce 12 and length 2 make 39 bytes before the block;
  // the 8-byte nonce prefix after it brings the fixed part to 47.
  size_t first_frame;
  std::vector<Frame> frames;
};

// Only called on undamaged containers; each step jumps the 5 frame-header bytes plus the recorded
// length, so a full 65536-byte chunk frame spans 5 + 65552 bytes.
Layout ParseLayout(const Bytes& c) {
  Layout layout;
  layout.metadata_block_size = (size_t{c.at(37)} << 8) | c.at(38);
  layout.first_frame = 47 + layout.metadata_block_size;
  for (size_t at = layout.first_frame; at < c.size();) {
    Frame frame{at, GetBigEndian32(c, at), c.at(at + 4)};
    layout.frames.push_back(frame);
    at += 5 + frame.length;
  }
  return layout;
}

// A failed status is recorded as a test failure instead of aborting, so the caller still gets
// whatever bytes reached the sink.
Bytes Encrypt(const Bytes& plaintext, const FileMetadata& metadata) {
  PieceSource source(plaintext);
  MemorySink sink;
  Status status = EncryptStreamWithKey(source, sink, TestKey, metadata);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return sink.bytes();
}

// What a receiver gets from a stream: the header's outcome, then the
// plaintext delivered and the outcome of reading to the end.
struct Received {
  Status header_status;
  FileMetadata metadata;
  Bytes plaintext;
  Status read_status;
  // Counted by the reader itself, so tests can compare it with the bytes collected and with the
  // recorded Size.
  int64_t delivered = 0;
};

// On a header failure only header_status is set and the other fields keep their defaults, which is
// what the damage tests expect: nothing delivered, empty plaintext.
Received Receive(ByteSource& source, size_t read_size = 1000) {
  Received r;
  Result<DecryptedStream> opened = DecryptStreamHeaderWithKey(source, TestKey);
  if (!opened.ok()) {
    r.header_status = opened.status();
    return r;
  }
  r.metadata = opened->metadata;
  // The metadata handed back with the stream and the reader's own copy must agree.
  EXPECT_EQ(opened->reader->metadata(), r.metadata);
  r.read_status = ReadAll(*opened->reader, read_size, r.plaintext);
  r.delivered = opened->reader->PlaintextDelivered();
  if (!r.read_status.ok()) {
    // The reader is done after a failure: it answers the same error again.
    uint8_t byte;
    Result<size_t> again = opened->reader->Read(std::span<uint8_t>(&byte, 1));
    EXPECT_TRUE(!again.ok() && again.status().SameAs(r.read_status));
  } else {
    // And at its end it stays there.
    uint8_t byte;
    Result<size_t> again = opened->reader->Read(std::span<uint8_t>(&byte, 1));
    EXPECT_TRUE(again.ok() && *again == 0);
  }
  return r;
}

Received Receive(const Bytes& container, size_t read_size = 1000) {
  PieceSource source(container);
  return Receive(source, read_size);
}

// The name holds characters the JSON writer escapes (<, >, &, quote, newline), so the metadata
// JSON is longer than the raw name.
const FileMetadata kMetadata = {"Bericht <Q3> & \"final\"\n.pdf", 0, false};

class ContainerSizeTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ContainerSizeTest, RoundTripsWithExactSizeAndFrameLayout) {
  const size_t n = GetParam();
  const Bytes plaintext = Pattern(n);
  FileMetadata metadata = kMetadata;
  metadata.Size = static_cast<int64_t>(n);
  const Bytes container = Encrypt(plaintext, metadata);

  const size_t json_size = MarshalFileMetadata(metadata).size();
  // Ceiling of n over kChunkSize, but at least one, because even empty input ends with an empty
  // final frame: n = 0 gives 1, and n = 65537 with 65536-byte chunks gives 2.
  const size_t frames = std::max<size_t>(1, (n + kChunkSize - 1) / kChunkSize);
  // Each frame adds 5 header bytes and a 16-byte tag, 21 in all, and the metadata block adds a
  // 16-byte tag to the JSON.
  EXPECT_EQ(container.size(), 47 + (json_size + 16) + n + 21 * frames);
  // SealedContentSize must predict the same frame overhead from the recorded size alone.
  EXPECT_EQ(container.size(), 47 + (json_size + 16) + SealedContentSize(metadata.Size));
  EXPECT_EQ(std::string(container.begin(), container.begin() + 8), "VELMORIN");
  EXPECT_EQ(container[8], 1);

  const Layout layout = ParseLayout(container);
  EXPECT_EQ(layout.metadata_block_size, json_size + 16);
  ASSERT_EQ(layout.frames.size(), frames);
  for (size_t i = 0; i < frames; ++i) {
    SCOPED_TRACE(i);
    const bool last = i + 1 == frames;
    // Only the last frame carries flag 1 and holds the remainder; the others are full chunks. For
    // example, n = 65536 gives a single final frame of length 65552.
    EXPECT_EQ(layout.frames[i].flag, last ? 1 : 0);
    EXPECT_EQ(layout.frames[i].length, (last ? n - i * kChunkSize : kChunkSize) + 16);
  }

  // One read size below a chunk and one above it, so the reader must both split a chunk over
  // several calls and fill one call across chunks.
  for (size_t read_size : {size_t{1000}, size_t{200000}}) {
    SCOPED_TRACE(read_size);
    const Received r = Receive(container, read_size);
    ASSERT_TRUE(r.header_status.ok()) << r.header_status.ToString();
    ASSERT_TRUE(r.read_status.ok()) << r.read_status.ToString();
    EXPECT_EQ(r.metadata, metadata);
    EXPECT_TRUE(r.plaintext == plaintext);
    EXPECT_EQ(r.delivered, static_cast<int64_t>(n));
  }
}

// Sizes straddle the chunk boundary: empty, one byte, one below, at and one past 65536, a partial
// fourth chunk, and a multi-megabyte stream.
INSTANTIATE_TEST_SUITE_P(Sizes, ContainerSizeTest,
                         ::testing::Values(0, 1, 65535, 65536, 65537, 3 * 65536 + 4321,
                                           5 * 1024 * 1024 + 7));

// A container written by an independent implementation of the layout, with
// the real key derivation: code "Kx7pQ2mZr9wA", salt 00..0f, metadata nonce
// 10..1b, nonce prefix 20..27, and two short frames ("Hello, " and "world").
TEST(ContainerReaderTest, OpensIndependentlyWrittenContainerWithPickupCode) {
  const std::string hex =
      "56454c4d4f52494e01000102030405060708090a0b0c0d0e0f101112131415161718191a1b004150"
      "4e84eebba626f1bc6d36fa404473984968c6eaf4d87bb0cf14a2c9a005c5d2164c95d9907f506095"
      "2a585b6e47aea43a8973e810e5b9c5e5d847cd6fc49a3e9320212223242526270000001700f36baa"
      "d1ca88bc04c46c0d8806fecb04f0fb8d19a475c40000001501993b38e9e5d3a1e018a69ed2a92ef1"
      "41e1db9b152f";
  Bytes container;
  for (size_t i = 0; i < hex.size(); i += 2) {
    container.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  MemorySource source(container);
  // The code is given with a leading space and a trailing newline; the test expects that
  // whitespace to be ignored.
  Result<DecryptedStream> opened = DecryptStreamHeader(source, " Kx7pQ2mZr9wA\n");
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  EXPECT_EQ(opened->metadata, (FileMetadata{"gruß.txt", 12, false}));
  Bytes plaintext;
  ASSERT_TRUE(ReadAll(*opened->reader, 64, plaintext).ok());
  EXPECT_EQ(std::string(plaintext.begin(), plaintext.end()), "Hello, world");
}

TEST(ContainerTest, PickupCodeOpensItsContainerAndWrongCodeFailsBeforeAnyFrame) {
  const Bytes plaintext = Pattern(70000);
  MemorySource source(plaintext);
  MemorySink sink;
  // Uses the real key derivation; the code here carries whitespace that both decrypt calls below
  // leave out.
  ASSERT_TRUE(EncryptStream(source, sink, " Kx7pQ2mZr9wA\t", kMetadata.Filename, 70000, true).ok());
  const Bytes& container = sink.bytes();
  const size_t header_size = ParseLayout(container).first_frame;

  {
    PieceSource in(container);
    Result<DecryptedStream> opened = DecryptStreamHeader(in, "Kx7pQ2mZr9wA");
    ASSERT_TRUE(opened.ok()) << opened.status().ToString();
    EXPECT_EQ(in.consumed(), header_size) << "the header is read and nothing more";
    EXPECT_EQ(opened->metadata, (FileMetadata{kMetadata.Filename, 70000, true}));
    Bytes out;
    ASSERT_TRUE(ReadAll(*opened->reader, 4096, out).ok());
    EXPECT_TRUE(out == plaintext);
  }
  {
    PieceSource in(container);
    // Same letters in lower case must fail, so the code is compared case-sensitively.
    Result<DecryptedStream> opened = DecryptStreamHeader(in, "kx7pq2mzr9wa");
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(opened.status().SameAs(WrongCodeError()));
    EXPECT_EQ(opened.status().message(), "wrong pickup code or damaged header");
    // Stopping 8 bytes short of the first frame means the metadata tag is checked as soon as the
    // block is read, before the nonce prefix.
    EXPECT_EQ(in.consumed(), header_size - 8) << "fails before the nonce prefix and any frame";
  }
}

TEST(ContainerTest, TwoContainersOfTheSameInputDifferThroughout) {
  const Bytes plaintext = Pattern(70000);
  const Bytes first = Encrypt(plaintext, kMetadata);
  const Bytes second = Encrypt(plaintext, kMetadata);
  ASSERT_EQ(first.size(), second.size());
  const size_t block = ParseLayout(first).metadata_block_size;
  // True when the two containers differ somewhere in the range [offset, offset + size).
  const auto differ = [&](size_t offset, size_t size) {
    return !std::equal(first.begin() + offset, first.begin() + offset + size,
                       second.begin() + offset);
  };
  // Salt (bytes 9 to 24) and metadata nonce (25 to 36) must be fresh per container, and the block
  // and nonce prefix that follow must differ as well.
  EXPECT_TRUE(differ(9, 16)) << "salt";
  EXPECT_TRUE(differ(25, 12)) << "metadata nonce";
  EXPECT_TRUE(differ(39, block)) << "metadata block";
  EXPECT_TRUE(differ(39 + block, 8)) << "nonce prefix";
  // Count equal bytes in the sealed chunks: fresh keys and nonces leave only
  // chance agreement (about 1 in 256).
  size_t equal = 0;
  for (size_t i = 47 + block; i < first.size(); ++i) equal += first[i] == second[i];
  // Chance agreement is about 0.4%, so a 1% bound leaves room: for roughly 70000 compared bytes,
  // fewer than about 700 may match.
  EXPECT_LT(equal, (first.size() - 47 - block) / 100);
}

TEST(ContainerWriterTest, MetadataBlockUpToSixteenBitsAndNoFurther) {
  // The JSON for an empty name is the fixed overhead, so a name of kMaxMetadataJsonSize minus that
  // overhead yields JSON of exactly the maximum.
  const size_t overhead = MarshalFileMetadata({"", 0, false}).size();
  const size_t longest_name = kMaxMetadataJsonSize - overhead;

  const FileMetadata fits = {std::string(longest_name, 'n'), 0, false};
  const Bytes container = Encrypt(ToBytes("abc"), fits);
  // That JSON plus the 16-byte tag fills the two-byte length field to 65535.
  EXPECT_EQ(ParseLayout(container).metadata_block_size, 65535u);
  const Received r = Receive(container);
  ASSERT_TRUE(r.header_status.ok() && r.read_status.ok());
  EXPECT_EQ(r.metadata, fits);

  const FileMetadata too_long = {std::string(longest_name + 1, 'n'), 0, false};
  const Bytes content = ToBytes("abc");
  PieceSource source(content);
  MemorySink sink;
  Status status = EncryptStreamWithKey(source, sink, TestKey, too_long);
  // One byte more is refused before anything is read from the source or written to the sink.
  EXPECT_EQ(status.code(), StatusCode::kInvalidArgument);
  EXPECT_TRUE(sink.bytes().empty());
  EXPECT_EQ(source.consumed(), 0u);
}

TEST(ContainerWriterTest, PassesSourceAndSinkFailuresOnUnchanged) {
  const Bytes plaintext = Pattern(200000);
  const Status source_error = IoError("Lesefehler");
  // Failure offsets at the very start, exactly at the first 65536-byte chunk boundary, and inside
  // the second chunk.
  for (size_t fail_at : {size_t{0}, size_t{65536}, size_t{70000}}) {
    SCOPED_TRACE(fail_at);
    PieceSource source(plaintext, fail_at, source_error);
    MemorySink sink;
    EXPECT_TRUE(EncryptStreamWithKey(source, sink, TestKey, kMetadata).SameAs(source_error));
  }

  const Status sink_error = IoError("Datenträger voll");
  // The sink accepts 0, 1 or 2 writes and then fails; the writer must return that same status,
  // checked by SameAs, not a replacement.
  for (int ok_writes : {0, 1, 2}) {
    SCOPED_TRACE(ok_writes);
    PieceSource source(plaintext);
    FailingSink sink({.writes = ok_writes}, sink_error);
    EXPECT_TRUE(EncryptStreamWithKey(source, sink, TestKey, kMetadata).SameAs(sink_error));
  }
}

TEST(ContainerWriterTest, ChunkFrameNonceIsPrefixAndBigEndianIndex) {
  const ContentKey key = TestKey(Bytes(16, 3));
  Result<ChunkSealer> gcm = ChunkSealer::Create(key);
  ASSERT_TRUE(gcm.ok());
  const NoncePrefix prefix = {9, 8, 7, 6, 5, 4, 3, 2};
  const Bytes plaintext = ToBytes("chunk 258");
  MemorySink sink;
  Bytes scratch;
  // Index 258 is 0x00000102 in four bytes.
  ASSERT_TRUE(writeChunk(sink, *gcm, prefix, 258, /*final=*/false, plaintext, scratch).ok());

  const Bytes& frame = sink.bytes();
  ASSERT_EQ(frame.size(), 5 + plaintext.size() + 16);
  EXPECT_EQ(GetBigEndian32(frame, 0), plaintext.size() + 16);
  EXPECT_EQ(frame[4], 0);
  Bytes out(plaintext.size());
  // The nonce is the 8-byte prefix followed by the chunk index as 4 big-endian bytes, so 258 adds
  // 00 00 01 02.
  const Nonce nonce = {9, 8, 7, 6, 5, 4, 3, 2, 0, 0, 1, 2};
  // The sealed bytes after the 5-byte frame header must open under that nonce, which shows the
  // writer built it this way.
  ASSERT_TRUE(gcm->Open(nonce, std::span<const uint8_t>(frame).subspan(5), out));
  EXPECT_EQ(out, plaintext);
}

// Errors while opening the header, and while reading the frames of a
// three-frame container (65536 + 65536 + 100 bytes of plaintext).
struct DamageCase {
  const char* name;
  // Mutates a copy of the container, using offsets taken from the undamaged Layout.
  std::function<void(Bytes& container, const Layout& layout)> damage;
  bool header_fails;
  const Status* error;  // the fixed error expected; nullptr for the version error
  int64_t delivered;    // plaintext delivered before a read error
};

void Cut(Bytes& c, size_t size) { c.resize(size); }
// XOR with 0x10 flips one bit; at() throws on an offset past the end instead of writing out of
// bounds.
void Flip(Bytes& c, size_t at) { c.at(at) ^= 0x10; }
void PutLength(Bytes& c, const Frame& f, uint32_t length) {
  // Writes the 4-byte length big-endian, most significant byte first, over the frame's length
  // field.
  for (int i = 0; i < 4; ++i) c.at(f.offset + i) = static_cast<uint8_t>(length >> (24 - 8 * i));
}

class ContainerDamageTest : public ::testing::Test {
 protected:
  static constexpr int64_t kChunk = 65536;
  // 2 * 65536 + 100 bytes give three frames: two full ones and one of 100 bytes plus its tag.
  void SetUp() override { container_ = Encrypt(Pattern(2 * kChunk + 100), kMetadata); }
  Bytes container_;
};

TEST_F(ContainerDamageTest, EachDamageGivesItsError) {
  const Status* format = &InvalidFormatError();
  const Status* wrong_code = &WrongCodeError();
  const Status* corrupt = &StreamCorruptError();
  using L = const Layout&;
  // Header cases deliver nothing; frame cases deliver every whole frame before the damage, so a
  // cut at frames[1] gives 65536 and one at frames[2] gives 131072. Lengths 65553 and 65551 are
  // one above and one below a full frame's 65552, and 15 is shorter than a tag. frames[1].offset -
  // 1 is the last tag byte of frame 0. A metadata length of 15 is reported as a wrong code, not a
  // format error.
  const DamageCase cases[] = {
      {"error page instead of a container",
       [](Bytes& c, L) { c = ToBytes("<html><body>502 Bad Gateway</body></html>"); }, true, format,
       0},
      {"empty stream", [](Bytes& c, L) { c.clear(); }, true, format, 0},
      {"magic only", [](Bytes& c, L) { Cut(c, 8); }, true, format, 0},
      {"cut in the metadata nonce", [](Bytes& c, L) { Cut(c, 30); }, true, format, 0},
      {"cut in the metadata block", [](Bytes& c, L l) { Cut(c, 39 + l.metadata_block_size - 1); },
       true, format, 0},
      {"cut in the nonce prefix", [](Bytes& c, L l) { Cut(c, l.first_frame - 1); }, true, format,
       0},
      {"magic in lower case", [](Bytes& c, L) { c[0] = 'v'; }, true, format, 0},
      {"version 2", [](Bytes& c, L) { c[8] = 2; }, true, nullptr, 0},
      {"metadata length beyond the stream",
       [](Bytes& c, L l) { Cut(c, l.first_frame), c[37] = 0xFF, c[38] = 0xFF; }, true, format, 0},
      {"flipped bit in the salt", [](Bytes& c, L) { Flip(c, 9); }, true, wrong_code, 0},
      {"flipped bit in the metadata nonce", [](Bytes& c, L) { Flip(c, 30); }, true, wrong_code, 0},
      {"flipped bit in the metadata block", [](Bytes& c, L) { Flip(c, 45); }, true, wrong_code, 0},
      {"metadata block shorter than a tag", [](Bytes& c, L) { c[37] = 0, c[38] = 15; }, true,
       wrong_code, 0},

      {"cut after the first frame", [](Bytes& c, L l) { Cut(c, l.frames[1].offset); }, false,
       corrupt, kChunk},
      {"cut after the second frame", [](Bytes& c, L l) { Cut(c, l.frames[2].offset); }, false,
       corrupt, 2 * kChunk},
      {"cut in a length field", [](Bytes& c, L l) { Cut(c, l.frames[1].offset + 2); }, false,
       corrupt, kChunk},
      {"cut before a flag", [](Bytes& c, L l) { Cut(c, l.frames[1].offset + 4); }, false, corrupt,
       kChunk},
      {"cut in a sealed chunk", [](Bytes& c, L l) { Cut(c, l.frames[2].offset + 50); }, false,
       corrupt, 2 * kChunk},
      {"last byte missing", [](Bytes& c, L) { Cut(c, c.size() - 1); }, false, corrupt, 2 * kChunk},
      {"flipped bit in the second chunk", [](Bytes& c, L l) { Flip(c, l.frames[1].offset + 99); },
       false, corrupt, kChunk},
      {"flipped bit in the first tag", [](Bytes& c, L l) { Flip(c, l.frames[1].offset - 1); },
       false, corrupt, 0},
      {"first two frames swapped",
       [](Bytes& c, L l) {
         // Moves frame 1 ahead of frame 0; the nonce includes the chunk index, so the first frame
         // read fails and nothing is delivered.
         std::rotate(c.begin() + l.frames[0].offset, c.begin() + l.frames[1].offset,
                     c.begin() + l.frames[2].offset);
       },
       false, corrupt, 0},
      {"length one past the largest frame", [](Bytes& c, L l) { PutLength(c, l.frames[0], 65553); },
       false, corrupt, 0},
      {"length of 4 GiB", [](Bytes& c, L l) { PutLength(c, l.frames[0], 0xFFFFFFFF); }, false,
       corrupt, 0},
      {"length shorter than a tag", [](Bytes& c, L l) { PutLength(c, l.frames[0], 15); }, false,
       corrupt, 0},
      {"length one short", [](Bytes& c, L l) { PutLength(c, l.frames[0], 65551); }, false, corrupt,
       0},
      {"final flag 2 on the last frame", [](Bytes& c, L l) { c[l.frames[2].offset + 4] = 2; },
       false, corrupt, 2 * kChunk + 100},
  };
  const Layout layout = ParseLayout(container_);
  for (const DamageCase& d : cases) {
    // Each case runs with reads smaller than and equal to a chunk, so the error and the delivered
    // count must not depend on read size.
    for (size_t read_size : {size_t{1000}, size_t{65536}}) {
      SCOPED_TRACE(d.name);
      SCOPED_TRACE(read_size);
      Bytes damaged = container_;
      d.damage(damaged, layout);
      const Received r = Receive(damaged, read_size);
      // Header failures are checked in header_status, frame failures in read_status.
      const Status& got = d.header_fails ? r.header_status : r.read_status;
      ASSERT_FALSE(got.ok());
      if (d.header_fails) {
        EXPECT_TRUE(r.plaintext.empty());
      }
      // Fixed errors are compared by SameAs; the version error carries the version number and must
      // be neither of the fixed errors.
      if (d.error != nullptr) {
        EXPECT_TRUE(got.SameAs(*d.error)) << got.ToString();
      } else {
        EXPECT_EQ(got.message(), "unsupported container version: 2");
        EXPECT_FALSE(got.SameAs(InvalidFormatError()) || got.SameAs(StreamCorruptError()));
      }
      EXPECT_EQ(r.delivered, d.delivered);
      EXPECT_EQ(static_cast<int64_t>(r.plaintext.size()), d.delivered);
    }
  }
}

TEST_F(ContainerDamageTest, FailedChunkLeavesNoPlaintextInTheCallersBuffer) {
  Flip(container_, ParseLayout(container_).frames[1].offset + 99);
  for (size_t read_size : {size_t{1000}, size_t{65536}, size_t{100000}}) {
    SCOPED_TRACE(read_size);
    MemorySource source(container_);
    Result<DecryptedStream> opened = DecryptStreamHeaderWithKey(source, TestKey);
    ASSERT_TRUE(opened.ok());
    Bytes buf(read_size);
    int64_t total = 0;
    Result<size_t> n = size_t{0};
    while ((n = opened->reader->Read(buf)).ok()) total += static_cast<int64_t>(*n);
    EXPECT_TRUE(n.status().SameAs(StreamCorruptError()));
    // Only the first chunk's 65536 bytes come through before the corrupt one.
    EXPECT_EQ(total, kChunk);
    // The failed chunk's plaintext (the content from byte 65536 on) is absent.
    const Bytes second_chunk = Pattern(2 * kChunk + 100);
    const Bytes needle(second_chunk.begin() + kChunk, second_chunk.begin() + kChunk + 32);
    // After the error the buffer must not hold the start of the second chunk's plaintext, even at
    // 100000 bytes, where it would fit.
    EXPECT_EQ(std::search(buf.begin(), buf.end(), needle.begin(), needle.end()), buf.end());
  }
}

TEST_F(ContainerDamageTest, ErrorValuesAreFixedButVersionErrorIsNew) {
  EXPECT_TRUE(InvalidFormatError().SameAs(InvalidFormatError()));
  EXPECT_EQ(InvalidFormatError().message(), "invalid file format");
  EXPECT_EQ(StreamCorruptError().message(), "stream damaged or ended early");
  EXPECT_FALSE(StreamCorruptError().SameAs(InvalidFormatError()));

  // 0, 2 and 255 all differ from the version 1 the writer puts at byte 8.
  for (int version : {0, 2, 255}) {
    Bytes damaged = container_;
    damaged[8] = static_cast<uint8_t>(version);
    const Status first = Receive(damaged).header_status;
    const Status second = Receive(damaged).header_status;
    EXPECT_EQ(first.message(), "unsupported container version: " + std::to_string(version));
    // Two failures compare equal by value yet are distinct errors by SameAs, so the version error
    // is built anew on each call.
    EXPECT_EQ(first, second);
    EXPECT_FALSE(first.SameAs(second));
  }
}

TEST_F(ContainerDamageTest, SourceFailurePassesUnchangedOnlyAtAFrameLength) {
  const Layout layout = ParseLayout(container_);
  const Status network = UnavailableError("Verbindung abgebrochen");
  struct Case {
    size_t fail_at;
    const Status* expected;
    bool in_header;
  };
  // Offset 20 lies in the salt and comes out as a format error. At the first byte of a frame
  // length, or inside it, the source's own error passes through. Once the length is read, a
  // failure at the flag or inside the chunk becomes the stream-corrupt error.
  const Case cases[] = {
      {20, &InvalidFormatError(), true},
      {layout.frames[1].offset, &network, false},
      {layout.frames[1].offset + 2, &network, false},
      {layout.frames[1].offset + 4, &StreamCorruptError(), false},
      {layout.frames[1].offset + 100, &StreamCorruptError(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_at);
    PieceSource source(container_, c.fail_at, network);
    const Received r = Receive(source);
    const Status& got = c.in_header ? r.header_status : r.read_status;
    EXPECT_TRUE(got.SameAs(*c.expected)) << got.ToString();
  }
}

TEST_F(ContainerDamageTest, UnauthenticatedFinalFlagEndsEarlyButDeliveredCountShowsIt) {
  // The flag is outside the tag: a stream with an early final flag ends
  // cleanly, and only the delivered count against the recorded size tells.
  Bytes damaged = Encrypt(Pattern(2 * kChunk + 100), {"x", 2 * kChunk + 100, false});
  // Sets frame 0's flag to final, so the reader stops after its 65536 bytes.
  damaged[ParseLayout(damaged).frames[0].offset + 4] = 1;
  const Received r = Receive(damaged);
  ASSERT_TRUE(r.read_status.ok());
  EXPECT_EQ(r.delivered, kChunk);
  // A caller that compares PlaintextDelivered with metadata.Size catches the cut: 65536 < 131172.
  EXPECT_LT(r.delivered, r.metadata.Size);
}

TEST_F(ContainerDamageTest, NothingAfterTheFinalFrameIsRead) {
  Bytes extended = container_;
  const Bytes junk = ToBytes("trailing junk that is never read");
  extended.insert(extended.end(), junk.begin(), junk.end());
  PieceSource source(extended);
  const Received r = Receive(source);
  ASSERT_TRUE(r.read_status.ok());
  EXPECT_EQ(r.plaintext.size(), 2 * kChunk + 100);
  // The reader stops at the final frame and never pulls the junk from the source.
  EXPECT_EQ(source.consumed(), container_.size());
}

TEST(ContainerReaderTest, EmptyChunkBeforeTheFinalOneIsNotTheEnd) {
  // Frames another writer might produce: "abc", an empty non-final chunk,
  // then "def" as the final one.
  Bytes container = Encrypt({}, kMetadata);
  const Layout layout = ParseLayout(container);
  // Keeps only the fixed header and metadata block, dropping the single empty final frame written
  // for empty input.
  container.resize(layout.first_frame);
  NoncePrefix prefix;
  // The nonce prefix is the header's last 8 bytes.
  std::copy(container.end() - 8, container.end(), prefix.begin());
  // The salt sits at bytes 9 to 24, so the key is rebuilt here as Encrypt derived it.
  Result<ChunkSealer> gcm = ChunkSealer::Create(TestKey(std::span(container).subspan(9, 16)));
  ASSERT_TRUE(gcm.ok());
  MemorySink frames;
  Bytes scratch;
  ASSERT_TRUE(writeChunk(frames, *gcm, prefix, 0, false, ToBytes("abc"), scratch).ok());
  // Index 1 with no plaintext and flag 0 is a frame holding only its 16 tag bytes; the reader must
  // go past it instead of treating it as the end.
  ASSERT_TRUE(writeChunk(frames, *gcm, prefix, 1, false, {}, scratch).ok());
  ASSERT_TRUE(writeChunk(frames, *gcm, prefix, 2, true, ToBytes("def"), scratch).ok());
  container.insert(container.end(), frames.bytes().begin(), frames.bytes().end());

  const Received r = Receive(container);
  ASSERT_TRUE(r.read_status.ok()) << r.read_status.ToString();
  EXPECT_EQ(std::string(r.plaintext.begin(), r.plaintext.end()), "abcdef");
}

}  // namespace
}  // namespace velmorin

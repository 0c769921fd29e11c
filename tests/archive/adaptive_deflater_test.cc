/*
 * Compresses inputs through AdaptiveDeflater into a MemorySink, feeding them in pieces of a chosen
 * size, then inflates the output with zlib to check that it round-trips. The tests also bound how
 * much input went out stored, using stored_in() as the count of stored input bytes, and how large
 * the output may be. One test reuses a single deflater for two streams, one after the other
 * Finish(), in the same sink. A separate check confirms that an empty stream is the smallest valid
 * one.
 */
#include "archive/adaptive_deflater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "archive_test_util.h"

namespace velmorin {
namespace {

using testing_util::RandomBytes;
using testing_util::TextBytes;

// Window bits of -15 make zlib read raw deflate with no zlib or gzip wrapper, so the deflater's
// bare output can be read directly.
std::string Inflate(const std::vector<uint8_t>& deflated) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  std::string out;
  std::vector<uint8_t> buf(1 << 16);
  zs.next_in = const_cast<Bytef*>(deflated.data());
  zs.avail_in = static_cast<uInt>(deflated.size());
  int rc;
  do {
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - zs.avail_out);
  } while (rc == Z_OK);
  // The loop also stops on an error code, so only Z_STREAM_END shows that the final block was
  // reached; any input left after it would be trailing garbage.
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the end of the stream";
  inflateEnd(&zs);
  return out;
}

struct Deflated {
  std::vector<uint8_t> bytes;
  uint64_t stored_in = 0;
};

Deflated Deflate(const std::string& input, size_t piece) {
  MemorySink sink;
  auto d = AdaptiveDeflater::Create(1, sink);
  EXPECT_TRUE(d.ok());
  Deflated result;
  std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  while (!rest.empty()) {
    size_t n = std::min(piece, rest.size());
    EXPECT_TRUE((*d)->Write(rest.first(n)).ok());
    rest = rest.subspan(n);
  }
  // The count is read before Finish(); the second test shows that it restarts at zero for each
  // stream.
  result.stored_in = (*d)->stored_in();
  EXPECT_TRUE((*d)->Finish().ok());
  result.bytes = sink.bytes();
  return result;
}

TEST(AdaptiveDeflaterTest, RoundTripsAndStoresOnlyWhatDoesNotCompress) {
  const size_t kMiB = 1 << 20;
  const std::string text = TextBytes(3 * kMiB);
  const std::string noise = RandomBytes(3 * kMiB, 7);
  const std::string mixed = RandomBytes(kMiB, 8) + TextBytes(4 * kMiB) + RandomBytes(kMiB, 9);
  const struct {
    const char* what;
    const std::string& input;
    size_t piece;
  } cases[] = {
      {"text", text, 65536},
      {"noise", noise, 65536},
      {"noise, odd pieces", noise, 1000},
      {"noise, text, noise", mixed, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Deflated out = Deflate(c.input, c.piece);
    EXPECT_EQ(Inflate(out.bytes), c.input);
    if (c.input == text) {
      EXPECT_EQ(out.stored_in, 0u);
      EXPECT_LT(out.bytes.size(), text.size() / 4);
    } else if (c.input == noise) {
      // Everything after the first check and the probes goes stored, and
      // stored blocks cost 5 bytes per 64 KiB.
      EXPECT_GT(out.stored_in, noise.size() * 95 / 100);
      // Stored overhead for 3 MiB is 48 blocks of 64 KiB at 5 bytes each, 240 bytes, well under
      // the bound of noise.size()/1000, about 3145 bytes.
      EXPECT_LT(out.bytes.size(), noise.size() + noise.size() / 1000);
    } else {
      // A probe finds the text in the middle within one stored run (at
      // most 1 MiB at this point) and the rest of it is compressed.
      EXPECT_GT(out.stored_in, kMiB * 15 / 10);
      EXPECT_LT(out.stored_in, 3 * kMiB + kMiB / 8);
      EXPECT_LT(out.bytes.size(), 3 * kMiB + kMiB / 2);
    }
  }
}

TEST(AdaptiveDeflaterTest, EachStreamStartsAtTheFullLevel) {
  MemorySink sink;
  auto d = AdaptiveDeflater::Create(1, sink);
  ASSERT_TRUE(d.ok());
  const std::string noise = RandomBytes(1 << 20, 3);
  ASSERT_TRUE((*d)->Write({reinterpret_cast<const uint8_t*>(noise.data()), noise.size()}).ok());
  EXPECT_GT((*d)->stored_in(), 0u);
  ASSERT_TRUE((*d)->Finish().ok());
  const size_t first = sink.bytes().size();

  const std::string text = TextBytes(1 << 20);
  ASSERT_TRUE((*d)->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).ok());
  EXPECT_EQ((*d)->stored_in(), 0u);
  ASSERT_TRUE((*d)->Finish().ok());
  // The second stream's bytes follow the first's in the same sink, so they are cut out by the
  // first stream's length.
  std::vector<uint8_t> second(sink.bytes().begin() + first, sink.bytes().end());
  EXPECT_EQ(Inflate(second), text);
  EXPECT_LT(second.size(), text.size() / 4);
}

TEST(AdaptiveDeflaterTest, EmptyStreamIsTheTwoByteFinalBlock) {
  Deflated out = Deflate("", 1);
  // These two bytes are a final block holding only the end-of-block code.
  EXPECT_EQ(out.bytes, (std::vector<uint8_t>{0x03, 0x00}));
}

}  // namespace
}  // namespace velmorin

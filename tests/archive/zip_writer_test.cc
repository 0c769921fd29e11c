/*
 * Checks ZipWriter against the ZIP format: which names get the UTF-8 flag, how Unix times become
 * DOS date and time, when ZIP64 records appear, and that a sink failure is returned by every later
 * call. Each archive is built by Create, then BeginEntry, WriteData and EndEntry for each entry,
 * then Finish. The result is read back through Inspect and by outside readers.
 */
#include "archive/zip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "archive_test_util.h"
#include "base/file_stream.h"
#include "tests/support/failing_sink.h"

namespace velmorin {
namespace {

using testing_util::Inspect;
using testing_util::ScratchDir;
using testing_util::TextBytes;
using testing_util::UnzipTestsClean;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// This is a view of the string's bytes without a copy, valid only while the string lives.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The table sets the flag only for valid UTF-8 that holds a byte outside 0x20..0x7D; invalid UTF-8
// gets no flag, even with high bytes.
TEST(ZipNamesTest, Utf8FlagTable) {
  const struct {
    const char* name;
    bool flag;
  } cases[] = {
      {"a.txt", false},
      {"sub/B-{x}_1.txt", false},
      {"x~", true},         // 0x7E is outside 0x20..0x7D
      {"tab\there", true},  // so is a control character
      {"gr\xc3\xbc\xc3\x9f"
       "e",
       true},
      {"\xf0\x9f\x93\x81", true},   // four-byte sequence
      {"\xff.txt", false},          // not UTF-8
      {"\xc0\xaf", false},          // overlong "/"
      {"\xed\xa0\x80", false},      // surrogate
      {"\xe2\x82", false},          // cut short
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NeedsUtf8Flag(c.name), c.flag);
  }
}

// A date packs year minus 1980 into bits 9–15, the month into bits 5–8 and the day into bits 0–4;
// a time packs the hour, the minute and half the seconds, as the checks below take them apart.
TEST(ZipNamesTest, DosDateTimeInUtcWithClamping) {
  // In the first case, 9 seconds halve to 4 and read back as 8. Times before 1980 clamp to the
  // earliest value, and later times clamp to the latest: year 1980 + 127, the most seven bits
  // hold, at 23:59:58.
  const struct {
    int64_t unix_seconds;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {1614834369, 2021, 3, 4, 5, 6, 8},  // 05:06:09 UTC: two-second steps round down
      {315532800, 1980, 1, 1, 0, 0, 0},  {0, 1980, 1, 1, 0, 0, 0},                // before 1980
      {-5, 1980, 1, 1, 0, 0, 0},         {7258118400, 2107, 12, 31, 23, 59, 58},  // 2200
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    uint16_t date = 0, time = 0;
    ToDosDateTime(c.unix_seconds, &date, &time);
    EXPECT_EQ(date >> 9, c.year - 1980);
    EXPECT_EQ((date >> 5) & 0xF, c.month);
    EXPECT_EQ(date & 0x1F, c.day);
    EXPECT_EQ(time >> 11, c.hour);
    EXPECT_EQ((time >> 5) & 0x3F, c.minute);
    EXPECT_EQ((time & 0x1F) * 2, c.second);
  }
}

// Writes an archive behind `prefix` bytes of hole in a sparse file, so that
// every offset is above 4 GiB without writing 4 GiB.
TEST(ZipWriterTest, OffsetsAboveFourGiBUseZip64Records) {
#ifdef _WIN32
  GTEST_SKIP() << "reads the archive back with Python's zipfile and Info-ZIP's unzip, "
                  "Linux programs that a Windows test cannot start; "
                  "tests/windows/interop_test.py checks archives of velmorin-cli.exe that "
                  "way";
#else
  ScratchDir dir;
  const std::string path = dir / "far.zip";
  const uint64_t prefix = 5 * kGiB;
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(fd.valid());
  // The file is cut to 5 GiB of hole and the sink appends after it; start_offset tells the writer
  // where its first byte lands, so the offsets come out absolute.
  ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(prefix)), 0);
  ASSERT_EQ(lseek(fd.get(), 0, SEEK_END), static_cast<off_t>(prefix));
  FileSink sink(std::move(fd));
  {
    auto zip = ZipWriter::Create(sink, {.level = 1, .start_offset = prefix});
    ASSERT_TRUE(zip.ok());
    ASSERT_TRUE((*zip)->BeginEntry({.name = "d/", .is_folder = true, .mode = 040755}).ok());
    ASSERT_TRUE((*zip)->BeginEntry({.name = "d/f.txt", .mode = 0100644, .size_hint = 9000}).ok());
    ASSERT_TRUE((*zip)->WriteData(Bytes(TextBytes(9000))).ok());
    ASSERT_TRUE((*zip)->EndEntry().ok());
    ASSERT_TRUE((*zip)->Finish().ok());
  }
  ASSERT_TRUE(sink.Close().ok());

  auto inspected = Inspect(path);
  ASSERT_EQ(inspected["entries"].size(), 2u);
  EXPECT_TRUE(inspected["bad"].is_null());
  for (const auto& e : inspected["entries"]) {
    SCOPED_TRACE(e["name"].get<std::string>());
    EXPECT_GE(e["header_offset"].get<uint64_t>(), prefix);
    // 45 is the version needed for ZIP64, in both the central and the local header.
    EXPECT_EQ(e["extract_version"], 45);
    EXPECT_EQ(e["local_version"], 45);
    // Only the offset needed 64 bits: sizes stay in the 32-bit fields.
    EXPECT_EQ(e["central_extra"]["0001"].get<std::string>().size(), 16u);
    EXPECT_FALSE(e["local_extra"].contains("0001"));
  }
  EXPECT_EQ(inspected["entries"][1]["content"], TextBytes(9000));
  EXPECT_TRUE(UnzipTestsClean(path));
#endif
}

TEST(ZipWriterTest, FileNearFourGiBAnnouncesSixtyFourBitSizes) {
#ifdef _WIN32
  GTEST_SKIP() << "reads the archive back with Python's zipfile and Info-ZIP's unzip, "
                  "Linux programs that a Windows test cannot start; "
                  "tests/windows/interop_test.py checks archives of velmorin-cli.exe that "
                  "way";
#else
  ScratchDir dir;
  const std::string path = dir / "big.zip";
  MemorySink sink;
  const std::string data = TextBytes(5000);
  {
    auto zip = ZipWriter::Create(sink);
    ASSERT_TRUE(zip.ok());
    // The size the file had when examined; it shrank before it was read.
    ASSERT_TRUE(
        (*zip)->BeginEntry({.name = "huge.bin", .mode = 0100600, .size_hint = 5 * kGiB}).ok());
    ASSERT_TRUE((*zip)->WriteData(Bytes(data)).ok());
    ASSERT_TRUE((*zip)->EndEntry().ok());
    ASSERT_TRUE((*zip)->BeginEntry({.name = "next.txt", .mode = 0100600, .size_hint = 3}).ok());
    ASSERT_TRUE((*zip)->WriteData(Bytes("abc")).ok());
    ASSERT_TRUE((*zip)->EndEntry().ok());
    ASSERT_TRUE((*zip)->Finish().ok());
  }
  testing_util::WriteFile(path, sink.str());

  auto inspected = Inspect(path);
  ASSERT_EQ(inspected["entries"].size(), 2u);
  const auto& huge = inspected["entries"][0];
  // The 5 GiB hint makes the writer choose ZIP64 before the data, so the local header carries zero
  // sizes in a ZIP64 extra and the real sizes follow in the descriptor; next.txt, hinted at 3
  // bytes, stays at version 20.
  EXPECT_EQ(huge["extract_version"], 45);
  EXPECT_EQ(huge["local_extra"]["0001"], std::string(32, '0'));  // two zero 64-bit sizes
  EXPECT_EQ(huge["central_extra"]["0001"].get<std::string>().size(), 32u);
  EXPECT_EQ(huge["content"], data);
  EXPECT_EQ(inspected["entries"][1]["extract_version"], 20);
  EXPECT_EQ(inspected["entries"][1]["content"], "abc");

  // The data descriptor holds 64-bit sizes: signature, CRC-32 and two
  // eight-byte sizes, then the next entry begins.
  const std::string& bytes = sink.str();
  // The local header is 30 fixed bytes, followed by the 8-byte name "huge.bin" and its extra
  // fields, then the compressed data; 20 is a ZIP64 extra made of a 4-byte head and two sizes.
  const uint64_t data_end = huge["header_offset"].get<uint64_t>() + 30 + 8 + 20 + 9 +
                            huge["compress_size"].get<uint64_t>();
  ASSERT_LT(data_end + 24, bytes.size());
  EXPECT_EQ(bytes.substr(data_end, 4), std::string("PK\x07\x08", 4));
  EXPECT_EQ(inspected["entries"][1]["header_offset"].get<uint64_t>(), data_end + 24);
  EXPECT_TRUE(UnzipTestsClean(path));
#endif
}

TEST(ZipWriterTest, MoreThan65535EntriesUseTheZip64EndRecord) {
#ifdef _WIN32
  GTEST_SKIP() << "reads the archive back with Python's zipfile and Info-ZIP's unzip, "
                  "Linux programs that a Windows test cannot start; "
                  "tests/windows/interop_test.py checks archives of velmorin-cli.exe that "
                  "way";
#else
  ScratchDir dir;
  const std::string path = dir / "many.zip";
  MemorySink sink;
  // 65538 entries pass 65535, the most the classic end record's 16-bit count fields hold; folders
  // keep the archive small.
  const int kEntries = 65536 + 2;
  {
    auto zip = ZipWriter::Create(sink);
    ASSERT_TRUE(zip.ok());
    for (int i = 0; i < kEntries; ++i) {
      ASSERT_TRUE(
          (*zip)->BeginEntry({.name = "f" + std::to_string(i) + "/", .is_folder = true}).ok());
    }
    ASSERT_TRUE((*zip)->Finish().ok());
  }
  testing_util::WriteFile(path, sink.str());
  // End of the archive: zip64 end record (56) + locator (20) + end record (22).
  const std::string& bytes = sink.str();
  ASSERT_GT(bytes.size(), 98u);
  // 98 = 56 + 20 + 22, so the ZIP64 end record starts 98 bytes from the end and the locator 42 (20
  // + 22) from the end, given no archive comment.
  EXPECT_EQ(bytes.substr(bytes.size() - 98, 4), std::string("PK\x06\x06", 4));
  EXPECT_EQ(bytes.substr(bytes.size() - 42, 4), std::string("PK\x06\x07", 4));
  std::string out;
  ASSERT_EQ(
      testing_util::RunCommand(
          testing_util::Python() +
              " -c 'import sys,zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))' '" +
              path + "'",
          &out),
      0);
  EXPECT_EQ(out, std::to_string(kEntries) + "\n");
#endif
}

TEST(ZipWriterTest, FirstSinkFailureSticks) {
  FailingSink sink({.bytes = 100});
  auto zip = ZipWriter::Create(sink);
  ASSERT_TRUE(zip.ok());
  const std::string data = testing_util::RandomBytes(200000, 5);
  ASSERT_TRUE((*zip)->BeginEntry({.name = "a.bin", .mode = 0100644}).ok());
  // WriteData must push to the sink and fails there; EndEntry and Finish then return the same
  // status without touching the sink again.
  Status st = (*zip)->WriteData(Bytes(data));  // passes 64 KiB: the buffer goes out and fails
  EXPECT_TRUE(st.SameAs(sink.error())) << st.ToString();
  EXPECT_TRUE((*zip)->EndEntry().SameAs(sink.error()));
  EXPECT_TRUE((*zip)->Finish().SameAs(sink.error()));
  EXPECT_EQ(sink.failures(), 1);  // nothing was tried after the failure
}

}  // namespace
}  // namespace velmorin

/*
 * Checks FileSink and FileSource on real files in a fresh folder: names outside ASCII and past the
 * 260-character limit round-trip, CreateNew never replaces a file, failed opens report the
 * system's text, and a closed sink refuses writes. std::filesystem builds, lists and removes the
 * folder apart from the code under test, and U8Path and U8String carry UTF-8 strings into and out
 * of it.
 */
#include "base/file_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "base/temp_dir.h"

namespace velmorin {
namespace {

namespace fs = std::filesystem;

// std::filesystem reads a narrow string in the ANSI code page on Windows;
// UTF-8 goes through char8_t.
fs::path U8Path(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string U8String(const fs::path& path) {
  // The inverse conversion: the bytes of the path's UTF-8 form, unchanged.
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

class FileStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    Result<std::string> tmp = TempDir();
    ASSERT_TRUE(tmp.ok()) << tmp.status().ToString();
    static std::atomic<int> counter{0};
    // A random number and a counter shared by all tests keep folder names apart; remove_all first
    // clears any leftover of the same name, since create_directory returns false for an existing
    // folder.
    dir_ = U8Path(*tmp) / ("velmorin_file_stream_" + std::to_string(std::random_device{}()) + "_" +
                           std::to_string(counter++));
    fs::remove_all(dir_);
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override {
    // The error_code overload keeps cleanup from throwing when removal fails.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string PathOf(const std::string& name) const { return U8String(dir_) + "/" + name; }

  fs::path dir_;
};

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Result<std::string> ReadAll(const std::string& path) {
  // Any open or read error is returned as the result.
  ASSIGN_OR_RETURN(FileSource source, FileSource::Open(path));
  std::string out;
  uint8_t buf[7];  // small, so that a file takes several reads
  for (;;) {
    ASSIGN_OR_RETURN(size_t n, source.Read(buf));
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
}

// Names outside any ANSI code page, and one whose full path is longer than
// Windows' classic limit of 260 characters.
TEST_F(FileStreamTest, NamesFromEveryPlaneAndLongPathsRoundTrip) {
  // The last name is 240 letters, a two-byte character and ".bin", 246 bytes in all, which with
  // the folder path passes 260, as checked below.
  const std::string names[] = {
      "Gr\xC3\xBC\xC3\x9F\x65 \xC3\x84rger.txt",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE6\x9B\xB8",
      "\xF0\x9F\x98\x80 smile \xF0\x9F\x93\x81",
      std::string(240, 'l') + "\xC3\xA4.bin",
  };
  std::set<std::string> written;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 40));
    const std::string path = PathOf(name);
    const std::string content = "content of " + name;
    Result<FileSink> sink = FileSink::CreateNew(path);
    ASSERT_TRUE(sink.ok()) << sink.status().ToString();
    ASSERT_TRUE(sink->Write(Bytes(content)).ok());
    ASSERT_TRUE(sink->Close().ok());
    Result<std::string> back = ReadAll(path);
    ASSERT_TRUE(back.ok()) << back.status().ToString();
    EXPECT_EQ(*back, content);
    written.insert(name);
  }
  EXPECT_GT(PathOf(names[3]).size(), 260u);
  // The system lists the names exactly as they were given.
  std::set<std::string> listed;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_)) {
    listed.insert(U8String(entry.path().filename()));
  }
  // Equality shows that every name came back byte for byte and that nothing else was created.
  EXPECT_EQ(listed, written);
}

TEST_F(FileStreamTest, CreateNewNeverReplacesAndOpenReportsTheSystemsError) {
  const std::string path = PathOf("taken");
  {
    Result<FileSink> sink = FileSink::CreateNew(path);
    ASSERT_TRUE(sink.ok()) << sink.status().ToString();
    ASSERT_TRUE(sink->Write(Bytes("first")).ok());
    ASSERT_TRUE(sink->Close().ok());
  }
  Result<FileSink> again = FileSink::CreateNew(path);
  ASSERT_FALSE(again.ok());
  // An existing name fails as kIoError and leaves "first" in place.
  EXPECT_EQ(again.status().code(), StatusCode::kIoError);
  EXPECT_EQ(ReadAll(path).value(), "first");

  Result<FileSource> missing = FileSource::Open(PathOf("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), StatusCode::kIoError);
  // "open: " and the system's own text, not a bare number.
  EXPECT_TRUE(missing.status().message().starts_with("open: ")) << missing.status().message();
  // More than 8 characters means some text follows "open: ".
  EXPECT_GT(missing.status().message().size(), 8u);
  EXPECT_EQ(missing.status().message().find("error 2"), std::string::npos);
}

TEST_F(FileStreamTest, WriteAfterCloseFailsAndCloseTwiceIsHarmless) {
  Result<FileSink> sink = FileSink::CreateNew(PathOf("closed"));
  ASSERT_TRUE(sink.ok()) << sink.status().ToString();
  ASSERT_TRUE(sink->Close().ok());
  EXPECT_FALSE(sink->Write(Bytes("late")).ok());
  EXPECT_TRUE(sink->Close().ok());
}

}  // namespace
}  // namespace velmorin

/*
 * Exercises FormDataBody, a ByteSource that streams a multipart/form-data upload. It sends a token
 * part, then a file part whose bytes it pulls from another ByteSource, then the closing boundary.
 * RecordingSource plays the file and logs each read size, so the tests can bound the block size
 * and see whether the source is asked again after a failure. Drain reads any ByteSource until it
 * answers zero bytes.
 */
#include "engine/form_data_body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace velmorin {
namespace {

// Hands out `data` and records the size of every read asked for; can fail
// after `fail_after` bytes.
class RecordingSource : public ByteSource {
 public:
  // fail_after defaults to SIZE_MAX, so by default the source never fails.
  explicit RecordingSource(std::string data, size_t fail_after = SIZE_MAX)
      : data_(std::move(data)), fail_after_(fail_after) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    requests.push_back(buf.size());
    // Once pos_ reaches fail_after_, every further read fails, and reads before that are cut short
    // at fail_after_. For example, with 50000 bytes and fail_after 40000, exactly 40000 bytes
    // arrive and the next read fails.
    if (pos_ >= fail_after_) return IoError("disk gone");
    size_t n = std::min({buf.size(), data_.size() - pos_, fail_after_ - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::vector<size_t> requests;

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t fail_after_;
};

// Reads `body` to its end in reads of `block` bytes.
Result<std::string> Drain(ByteSource& body, size_t block) {
  std::string out;
  std::vector<uint8_t> buf(block);
  while (true) {
    ASSIGN_OR_RETURN(size_t n, body.Read(buf));
    // A zero-byte read ends the stream, and a failed read returns its status through
    // ASSIGN_OR_RETURN.
    if (n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

TEST(FormDataBody, FramesTokenAndFileAroundTheContent) {
  // The content begins with a line that looks like a boundary and is expected back verbatim, so
  // file bytes pass through unescaped. Its 100000 bytes need several content reads.
  std::string content = "\r\n--not-the-boundary\r\n";
  content += std::string(100000, 'x');
  RecordingSource source(content);
  FormDataBody body("b0undary", "abc123", source);
  Result<std::string> all = Drain(body, 65536);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all,
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"token\"\r\n\r\n"
            "abc123\r\n"
            "--b0undary\r\n"
            "Content-Disposition: form-data; name=\"myFile\"; filename=\"encrypted.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
                content + "\r\n--b0undary--\r\n");
  EXPECT_EQ(body.ContentType(), "multipart/form-data; boundary=b0undary");
  // The content is read in blocks of at most 32 KiB, even when more room is offered.
  for (size_t asked : source.requests) EXPECT_LE(asked, kFormDataContentBlock);
}

TEST(FormDataBody, SmallReadsGiveTheSameBytes) {
  RecordingSource a("payload"), b("payload");
  FormDataBody big("x", "t", a), small("x", "t", b);
  // Blocks of 3 bytes split headers and boundaries across reads, and the output must not depend on
  // how the caller sizes its reads.
  EXPECT_EQ(*Drain(small, 3), *Drain(big, 4096));
}

TEST(FormDataBody, ContentFailureIsAnsweredAndSticks) {
  RecordingSource source(std::string(50000, 'y'), /*fail_after=*/40000);
  FormDataBody body("x", "t", source);
  Result<std::string> all = Drain(body, 8192);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.status().message(), "disk gone");
  std::vector<uint8_t> buf(10);
  size_t asked = source.requests.size();
  // The earlier failure is answered again here, without calling the source.
  Result<size_t> again = body.Read(buf);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(source.requests.size(), asked);  // the source is not asked again
}

TEST(FormDataBody, BoundaryIsSixtyFreshHexDigits) {
  Result<std::string> a = NewFormBoundary();
  Result<std::string> b = NewFormBoundary();
  ASSERT_TRUE(a.ok() && b.ok());
  // Two calls must each give 60 lowercase hex digits and must differ from each other.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{60}"))) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace velmorin

/*
 * Tests UploadReceiver, which is fed the parts of a multipart upload form one chunk at a time
 * through OnPart, writes the file part into a DiskStore and turns the outcome into an HTTP status
 * at Finish. A form carries a token part and exactly one file part, in either order. Refusals for
 * a bad or taken token or an oversized file show in rejected_status as soon as they are known, and
 * nothing may stay in the store's incoming folder while the rest of the body is drained. BodyBytes
 * counts raw body bytes and bounds the drain after a refusal; a last test covers token checks and
 * the shortened token form.
 */
#include "server/http/upload_receiver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "server/common/clock.h"
#include "server/common/token.h"
#include "server/store/disk_store.h"
#include "tests/support/temp_folder.h"

namespace velmorin::server {
namespace {

namespace fs = std::filesystem;

// Views the string's bytes without copying; the span is valid only while the string lives.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class UploadReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::move(DiskStore::Open(dir_.string(), {3600, 0}, clock_)).value();
  }
  // True when any file is left in the store's incoming folder.
  bool Incoming() { return !fs::is_empty(dir_ / "incoming"); }

  // tmp_ is declared before dir_, so the folder exists when dir_ is built from its path.
  TempFolder tmp_{"velmorin-receiver-"};
  const fs::path dir_ = fs::path(tmp_.path()) / "data";
  ManualClock clock_{1000};
  std::unique_ptr<DiskStore> store_;
  const std::string token_ = std::string(64, 'c');
};

TEST_F(UploadReceiverTest, StoresInEitherPartOrder) {
  // Runs once with the token part before the file part and once after it; each pass uses its own
  // token, so the second is not refused as taken.
  for (bool file_first : {false, true}) {
    SCOPED_TRACE(file_first);
    std::string token(64, file_first ? 'd' : 'e');
    UploadReceiver receiver(*store_, 100);
    if (!file_first) receiver.OnPart("token", Bytes(token), 0);
    // An empty chunk at offset 0 opens the part; data then arrives at offsets 0 and 6, giving 11
    // bytes, and the unknown part in between is ignored.
    receiver.OnPart("myFile", {}, 0);  // the parser's announcement of the part
    receiver.OnPart("myFile", Bytes("hello "), 0);
    receiver.OnPart("other", Bytes("ignored"), 0);
    receiver.OnPart("myFile", Bytes("world"), 6);
    if (file_first) receiver.OnPart("token", Bytes(token), 0);
    EXPECT_EQ(receiver.Finish(true), 200);
    auto stream = store_->Open(token);
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(stream->size, 11);
  }
}

TEST_F(UploadReceiverTest, RefusesEarlyAndDiscardsWhatWasWritten) {
  struct Case {
    const char* name;
    std::string token;
    std::string file;
    int expected;
  };
  // A body the parser did not finish is 400 even with no parts at all.
  ASSERT_EQ(UploadReceiver(*store_, 100).Finish(false), 400);
  {
    // Stores token_ once, so the first case below finds it taken.
    UploadReceiver taken(*store_, 100);
    taken.OnPart("token", Bytes(token_), 0);
    taken.OnPart("myFile", Bytes("x"), 0);
    ASSERT_EQ(taken.Finish(true), 200);
  }
  // 409 for the taken token, 400 for a token ending in 'G', 413 for 101 bytes against the limit of
  // 100; each file arrives as its first 60 bytes and then the rest at offset 60.
  const Case cases[] = {
      {"taken token", token_, std::string(80, 'z'), 409},
      {"bad token", std::string(63, 'c') + "G", std::string(80, 'z'), 400},
      {"too large", std::string(64, 'f'), std::string(101, 'z'), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadReceiver receiver(*store_, 100);
    receiver.OnPart("token", Bytes(c.token), 0);
    receiver.OnPart("myFile", Bytes(c.file.substr(0, 60)), 0);
    receiver.OnPart("myFile", Bytes(c.file.substr(60)), 60);
    // The refusal is known before Finish, while the rest of the body would still be coming.
    EXPECT_EQ(receiver.rejected_status(), c.expected);
    EXPECT_FALSE(Incoming());  // nothing kept while the rest is drained
    EXPECT_EQ(receiver.Finish(true), c.expected);
  }
}

TEST_F(UploadReceiverTest, MalformedFormsAre400AndCommitNothing) {
  const std::string other(64, '1');
  {
    // The parser reported an unfinished body, so the form is 400 even though both parts arrived.
    UploadReceiver truncated(*store_, 100);
    truncated.OnPart("token", Bytes(other), 0);
    truncated.OnPart("myFile", Bytes("abc"), 0);
    EXPECT_EQ(truncated.Finish(false), 400);
  }
  {
    // A second file part starting again at offset 0 makes the form 400.
    UploadReceiver two_files(*store_, 100);
    two_files.OnPart("token", Bytes(other), 0);
    two_files.OnPart("myFile", Bytes("abc"), 0);
    two_files.OnPart("myFile", Bytes("def"), 0);
    EXPECT_EQ(two_files.Finish(true), 400);
  }
  {
    // A token without any file part is 400.
    UploadReceiver no_file(*store_, 100);
    no_file.OnPart("token", Bytes(other), 0);
    EXPECT_EQ(no_file.Finish(true), 400);
  }
  EXPECT_FALSE(store_->Exists(other).value());
  EXPECT_FALSE(Incoming());
}

TEST_F(UploadReceiverTest, BodyFarPastTheLimitIsDropped) {
  // With a limit of 100, a body up to 1 MiB past the limit is not yet refused; one byte more sets
  // 413, after which a bounded drain continues and then BodyBytes answers false to end it.
  UploadReceiver receiver(*store_, 100);
  EXPECT_TRUE(receiver.BodyBytes(100 + (1 << 20)));
  EXPECT_EQ(receiver.rejected_status(), 0);
  EXPECT_TRUE(receiver.BodyBytes(1));
  EXPECT_EQ(receiver.rejected_status(), 413);
  EXPECT_TRUE(receiver.BodyBytes((64 << 20) - 1));  // drained so the client hears 413
  EXPECT_FALSE(receiver.BodyBytes(1));

  // With a large limit too, only 64 MiB are drained after the refusal.
  UploadReceiver large(*store_, int64_t{1} << 30);
  // With a 1 GiB limit the refusal also comes just past limit + 1 MiB, and the drain after it
  // stays at 64 MiB instead of growing with the limit.
  EXPECT_TRUE(large.BodyBytes((1 << 30) + (1 << 20) + 1));
  EXPECT_EQ(large.rejected_status(), 413);
  EXPECT_TRUE(large.BodyBytes(64 << 20));
  EXPECT_FALSE(large.BodyBytes(1));

  // A refusal made by the caller also caps the drain: 65 MiB are still taken, the next byte is
  // not, and Finish reports the given 429.
  UploadReceiver refused(*store_, int64_t{1} << 30);
  refused.Refuse(429);
  EXPECT_TRUE(refused.BodyBytes(65 << 20));
  EXPECT_FALSE(refused.BodyBytes(1));
  EXPECT_EQ(refused.Finish(true), 429);
}

// Tokens of 0-9 and a-f pass; upper case, '/' and NUL fail. TokenPrefix keeps the first eight
// characters plus an ellipsis and shows a control character as '?'.
TEST(TokenTest, ValidTokensAndLogPrefix) {
  EXPECT_TRUE(IsValidToken(std::string(32, '0') + std::string(32, 'f')));
  EXPECT_FALSE(IsValidToken(std::string(64, 'F')));
  EXPECT_FALSE(IsValidToken(std::string(63, 'a') + '/'));
  EXPECT_FALSE(IsValidToken(std::string(63, 'a') + '\0'));
  EXPECT_EQ(TokenPrefix(std::string(56, 'a') + "deadbeef"), "aaaaaaaa…");
  EXPECT_EQ(TokenPrefix("ab\ncd"), "ab?cd…");
}

}  // namespace
}  // namespace velmorin::server

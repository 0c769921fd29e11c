// S3MultipartUpload against a small fake bucket on loopback: which calls an
// object takes, in which order, and what a refused part, a lost completion
// answer and a held upload come to.
#include "server/store/s3_multipart_upload.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_http.h"

namespace velmorin::server {
namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One bucket, "bucket", with one multipart upload ID ("u1") at a time.
class FakeBucket {
 public:
  FakeBucket() {
    server_.http().Put(
        R"(/bucket/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex_);
          if (!req.has_param("partNumber")) {
            calls_.push_back("PUT object");
            object_ = req.body;
            return;
          }
          const int number = std::stoi(req.get_param_value("partNumber"));
          calls_.push_back("PUT part " + std::to_string(number));
          if (number == refuse_part_) {
            res.status = 403;
            res.set_content("<Error><Code>AccessDenied</Code></Error>", "application/xml");
            return;
          }
          parts_[number] = req.body;
          res.set_header("ETag", "\"e" + std::to_string(number) + "\"");
        });
    server_.http().Post(
        R"(/bucket/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard lock(mutex_);
          if (req.has_param("uploads")) {
            calls_.push_back("POST uploads");
            res.set_content(
                "<InitiateMultipartUploadResult><UploadId>u1</UploadId>"
                "</InitiateMultipartUploadResult>",
                "application/xml");
            return;
          }
          calls_.push_back("POST complete " + req.get_param_value("uploadId"));
          completion_ = req.body;
          object_.clear();
          for (const auto& [number, data] : parts_) object_ += data;
          if (object_kept_ >= 0) object_.resize(static_cast<size_t>(object_kept_));
          if (lose_completion_) {
            // Applied, but the answer is that of a repeated attempt.
            res.status = 404;
            res.set_content("<Error><Code>NoSuchUpload</Code></Error>", "application/xml");
            return;
          }
          res.set_content("<CompleteMultipartUploadResult/>", "application/xml");
        });
    server_.http().Delete(R"(/bucket/(.+))",
                          [this](const httplib::Request& req, httplib::Response& res) {
                            std::lock_guard lock(mutex_);
                            calls_.push_back("DELETE " + req.get_param_value("uploadId"));
                            res.status = 204;
                          });
    server_.http().Get(R"(/bucket/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      calls_.push_back("HEAD");
      res.set_content(object_, "application/octet-stream");
    });
    server_.Start();
  }

  S3Settings settings() const { return {server_.base_url(), "bucket", {"AKID", "secret", "r"}}; }

  void RefusePart(int number) { refuse_part_ = number; }
  // The completion is applied (keeping only `kept` bytes of the object when
  // not negative), but answered as if it had been repeated.
  void LoseCompletion(int64_t kept = -1) {
    lose_completion_ = true;
    object_kept_ = kept;
  }
  void HoldPart(int number, const std::string& data) { parts_[number] = data; }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string object() {
    std::lock_guard lock(mutex_);
    return object_;
  }
  std::string completion() {
    std::lock_guard lock(mutex_);
    return completion_;
  }

 private:
  LoopbackHttpServer server_;
  std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
  std::map<int, std::string> parts_;
  std::string object_;
  std::string completion_;
  int refuse_part_ = 0;
  bool lose_completion_ = false;
  int64_t object_kept_ = -1;
};

std::string CompletionOf(int parts) {
  std::string xml = "<CompleteMultipartUpload>";
  for (int i = 1; i <= parts; ++i) {
    xml += "<Part><PartNumber>" + std::to_string(i) + "</PartNumber><ETag>\"e" + std::to_string(i) +
           "\"</ETag></Part>";
  }
  return xml + "</CompleteMultipartUpload>";
}

TEST(S3MultipartUploadTest, AnObjectSmallerThanAPartGoesUpInOnePut) {
  FakeBucket bucket;
  S3Client client(bucket.settings());
  S3MultipartUpload upload(client, "data/a", /*part_size=*/8);
  ASSERT_TRUE(upload.Write(Bytes("hello")).ok());
  ASSERT_TRUE(upload.Complete().ok());
  EXPECT_EQ(bucket.calls(), std::vector<std::string>{"PUT object"});
  EXPECT_EQ(bucket.object(), "hello");
  EXPECT_EQ(upload.size(), 5);
}

TEST(S3MultipartUploadTest, PartsGoUpAsTheyFillAndAreCompletedInOrder) {
  FakeBucket bucket;
  S3Client client(bucket.settings());
  S3MultipartUpload upload(client, "data/a", /*part_size=*/4);
  // Writes that straddle the parts' borders.
  for (const char* piece : {"abc", "defgh", "ij"}) {
    ASSERT_TRUE(upload.Write(Bytes(piece)).ok()) << piece;
  }
  ASSERT_TRUE(upload.Settle().ok());
  EXPECT_EQ(upload.upload_id(), "u1");
  EXPECT_EQ(upload.stored_size(), 8);
  ASSERT_TRUE(upload.Complete().ok());
  EXPECT_EQ(bucket.calls(), (std::vector<std::string>{"POST uploads", "PUT part 1", "PUT part 2",
                                                      "PUT part 3", "POST complete u1"}));
  EXPECT_EQ(bucket.completion(), CompletionOf(3));
  EXPECT_EQ(bucket.object(), "abcdefghij");
  EXPECT_EQ(upload.size(), 10);
  // Completed: nothing is left to abort.
  EXPECT_TRUE(upload.upload_id().empty());
  upload.Abort();
  EXPECT_EQ(bucket.calls().back(), "POST complete u1");
}

TEST(S3MultipartUploadTest, ARefusedPartSticksAndAbortTakesTheUploadAway) {
  FakeBucket bucket;
  bucket.RefusePart(2);
  S3Client client(bucket.settings());
  S3MultipartUpload upload(client, "data/a", /*part_size=*/4);
  ASSERT_TRUE(upload.Write(Bytes("abcdefgh")).ok());  // part 2 fails in the background
  const Status settled = upload.Settle();
  ASSERT_FALSE(settled.ok());
  EXPECT_EQ(upload.Write(Bytes("ij")), settled);
  EXPECT_EQ(upload.Complete(), settled);
  EXPECT_EQ(upload.size(), 10);  // refused bytes count too: the caller reserved them
  upload.Abort();
  EXPECT_EQ(bucket.calls(),
            (std::vector<std::string>{"POST uploads", "PUT part 1", "PUT part 2", "DELETE u1"}));
}

TEST(S3MultipartUploadTest, ACompletionAnsweredAsRepeatedCountsOnlyWhenTheObjectIsWhole) {
  struct Case {
    const char* name;
    int64_t kept;  // bytes of the object the store has; -1: all
    bool ok;
  };
  const Case cases[] = {{"whole", -1, true}, {"short", 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBucket bucket;
    bucket.LoseCompletion(c.kept);
    S3Client client(bucket.settings());
    S3MultipartUpload upload(client, "data/a", /*part_size=*/4);
    ASSERT_TRUE(upload.Write(Bytes("abcdefghij")).ok());
    EXPECT_EQ(upload.Complete().ok(), c.ok);
    EXPECT_EQ(bucket.calls().back(), "HEAD");
    // Only an upload not known to be done is aborted.
    upload.Abort();
    EXPECT_EQ(bucket.calls().back(), c.ok ? "HEAD" : "DELETE u1");
  }
}

TEST(S3MultipartUploadTest, AHeldUploadGoesOnWithTheNextPart) {
  FakeBucket bucket;
  bucket.HoldPart(1, "abcd");
  S3Client client(bucket.settings());
  S3MultipartUpload upload(client, "data/a", /*part_size=*/4, "u1", {"\"e1\""},
                           /*stored_size=*/4);
  ASSERT_TRUE(upload.Write(Bytes("efghij")).ok());
  ASSERT_TRUE(upload.Complete().ok());
  EXPECT_EQ(bucket.calls(),
            (std::vector<std::string>{"PUT part 2", "PUT part 3", "POST complete u1"}));
  EXPECT_EQ(bucket.completion(), CompletionOf(3));
  EXPECT_EQ(bucket.object(), "abcdefghij");
  EXPECT_EQ(upload.size(), 10);
}

}  // namespace
}  // namespace velmorin::server

// The parts of the object-store client that need no store: request signing
// against published Signature Version 4 examples, the answers' dates, and the
// store's settings.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/s3_client.h"
#include "server/s3_signer.h"
#include "server/s3_store.h"
#include "server/server_config.h"

namespace velmorin::server {
namespace {

constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(S3SignerTest, PublishedExamples) {
  S3Signer signer(
      {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"});
  const std::string host = "examplebucket.s3.amazonaws.com";
  struct Case {
    const char* name;
    S3SigningInput input;
    const char* signature;
  };
  const Case cases[] = {
      {"object with a range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", host},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptySha256},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptySha256,
        "20130524T000000Z"},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"sub-resource without a value",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"host", host},
         {"x-amz-content-sha256", kEmptySha256},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptySha256,
        "20130524T000000Z"},
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"query sorted by name",
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"host", host},
         {"x-amz-content-sha256", kEmptySha256},
         {"x-amz-date", "20130524T000000Z"}},
        kEmptySha256,
        "20130524T000000Z"},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    std::string authorization = signer.Authorization(c.input);
    EXPECT_NE(authorization.find("Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
                                 "aws4_request"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(authorization.substr(authorization.rfind("Signature=") + 10), c.signature) << c.name;
  }
}

TEST(S3SignerTest, KeysAreEncodedOnceAndSlashesKept) {
  EXPECT_EQ(S3UriEncode("/b/data/a b+c~", true), "/b/data/a%20b%2Bc~");
  EXPECT_EQ(S3UriEncode("a/b=", false), "a%2Fb%3D");
  EXPECT_EQ(AmzDate(1369353600), "20130524T000000Z");
}

TEST(S3AnswersTest, DatesAndXml) {
  EXPECT_EQ(ParseHttpDate("Fri, 24 May 2013 00:00:00 GMT"), 1369353600);
  EXPECT_EQ(ParseIsoTime("2013-05-24T00:00:01.123Z"), 1369353601);
  EXPECT_EQ(ParseHttpDate("yesterday"), -1);
  const std::string xml = "<R><Key>a</Key><Size>1</Size><Key>b</Key><Code>x</Code></R>";
  size_t at = 0;
  EXPECT_EQ(XmlValue(xml, "Key", &at), "a");
  EXPECT_EQ(XmlValue(xml, "Key", &at), "b");
  EXPECT_EQ(XmlValue(xml, "Key", &at), "");
  EXPECT_EQ(at, std::string::npos);
  S3Response answer{503, "<Error><Code>SlowDown</Code></Error>", {}};
  EXPECT_EQ(S3Error("put", answer).code(), StatusCode::kUnavailable);
  answer.status = 403;
  EXPECT_EQ(S3Error("put", answer).code(), StatusCode::kIoError);
}

Result<ServerConfig> Parse(std::vector<std::string> args, std::map<std::string, std::string> env) {
  return ParseServerConfig(args, [env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(S3SettingsTest, ObjectStoreSettings) {
  const std::map<std::string, std::string> keys = {{"VELMORIN_S3_ACCESS_KEY", "ak"},
                                                   {"VELMORIN_S3_SECRET_KEY", "sk"}};
  auto config = Parse({"--store", "s3", "--s3-endpoint", "http://10.0.0.5:7480", "--s3-bucket", "b",
                       "--s3-part-size", "16MiB"},
                      keys);
  ASSERT_TRUE(config.ok()) << config.status().message();
  EXPECT_EQ(config->s3_endpoint, "http://10.0.0.5:7480");
  EXPECT_EQ(config->s3_region, "us-east-1");
  EXPECT_EQ(config->s3_part_size, int64_t{16} << 20);
  EXPECT_EQ(config->s3_access_key, "ak");
  EXPECT_EQ(config->s3_secret_key, "sk");
  EXPECT_TRUE(config->data_dir.empty());  // not needed with an object store

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool with_keys;
    const char* error;  // a part of the message
  };
  const Case refused[] = {
      {"unknown store", {"--store", "tape", "--data", "/d"}, true, "--store"},
      {"no endpoint", {"--store", "s3", "--s3-bucket", "b"}, true, "--s3-endpoint"},
      {"endpoint without scheme",
       {"--store=s3", "--s3-endpoint=h:1", "--s3-bucket=b"},
       true,
       "--s3-endpoint"},
      {"no bucket", {"--store=s3", "--s3-endpoint=http://h"}, true, "--s3-bucket"},
      {"no keys",
       {"--store=s3", "--s3-endpoint=http://h", "--s3-bucket=b"},
       false,
       "VELMORIN_S3_SECRET_KEY"},
      {"parts below the minimum",
       {"--store=s3", "--s3-endpoint=http://h", "--s3-bucket=b", "--s3-part-size=1MiB"},
       true,
       "5MiB"},
      {"no secret flag", {"--store=s3", "--s3-secret-key=x"}, true, "unknown flag"},
  };
  for (const Case& c : refused) {
    auto parsed = Parse(c.args, c.with_keys ? keys : std::map<std::string, std::string>{});
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_NE(parsed.status().message().find(c.error), std::string::npos)
        << c.name << ": " << parsed.status().message();
  }
  EXPECT_NE(ServerHelpText().find("VELMORIN_S3_SECRET_KEY"), std::string::npos);
}

}  // namespace
}  // namespace velmorin::server

// The parts of the object-store client that need no store: request signing
// against published Signature Version 4 examples, the answers' dates, and the
// store's settings.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "base/file_stream.h"
#include "server/app/server_config.h"
#include "server/store/retry_policy.h"
#include "server/store/s3_client.h"
#include "server/store/s3_signer.h"
#include "server/store/s3_store.h"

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

TEST(S3EndpointTest, HostAndPathAsTheStoreSeesThem) {
  struct Case {
    const char* endpoint;
    S3Endpoint expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7480", {"http://127.0.0.1:7480", "127.0.0.1:7480", ""}},
      // HTTP clients leave a scheme's default port out of Host.
      {"https://s3.example.net:443", {"https://s3.example.net:443", "s3.example.net", ""}},
      {"HTTP://h:80/", {"http://h:80", "h", ""}},
      {"https://h:8443/store/s3/", {"https://h:8443", "h:8443", "/store/s3"}},
      {"http://[::1]:7480/s3", {"http://[::1]:7480", "[::1]:7480", "/s3"}},
      {"https://[::1]", {"https://[::1]", "[::1]", ""}},
  };
  for (const Case& c : cases) {
    S3Endpoint got = ParseS3Endpoint(c.endpoint);
    EXPECT_EQ(got.origin, c.expected.origin) << c.endpoint;
    EXPECT_EQ(got.host, c.expected.host) << c.endpoint;
    EXPECT_EQ(got.path_prefix, c.expected.path_prefix) << c.endpoint;
  }
}

// Takes one HTTP request on a loopback port and answers 200: what the
// client sent, to check its signature as a store would.
class CapturingServer {
 public:
  // `port` 0: any free one.
  explicit CapturingServer(uint16_t port) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      char buffer[8192];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(connection.get(), buffer, sizeof buffer);
        if (n <= 0) return;
        request_.append(buffer, static_cast<size_t>(n));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(connection.get(), answer.data(), answer.size());
    });
  }
  ~CapturingServer() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  // The request, once the client has its answer.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(S3SignerTest, RequestsToAnyEndpointCarryTheSignatureOfWhatIsSent) {
  const S3Credentials credentials{"AKIDEXAMPLE", "secret", "default"};
  struct Case {
    const char* name;
    uint16_t port;     // 0: any
    const char* path;  // after the origin
  };
  const Case cases[] = {
      {"a path in front of the buckets", 0, "/gateway/s3"},
      {"the scheme's default port", 80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingServer server(c.port);
    if (server.port() == 0) {
      // Port 80 needs rights the test may not have, or is taken.
      ASSERT_NE(c.port, 0) << "no loopback port";
      std::cout << "[ SKIPPED  ] " << c.name << ": port " << c.port << " not available\n";
      continue;
    }
    S3Client client(
        {"http://127.0.0.1:" + std::to_string(server.port()) + c.path, "bucket", credentials});
    S3Request request;
    request.method = "HEAD";
    request.key = "transfers/ab";
    Result<S3Response> answer = client.Send(request);
    ASSERT_TRUE(answer.ok()) << answer.status().message();
    // The request as the store sees it, signed anew from what arrived.
    const std::string& raw = server.request();
    std::istringstream lines(raw);
    std::string line;
    std::getline(lines, line);
    S3SigningInput seen;
    std::istringstream first(line);
    std::string target;
    first >> seen.method >> target;
    seen.path = target;  // plain characters only: the same encoded or not
    std::map<std::string, std::string> headers;
    while (std::getline(lines, line) && line != "\r") {
      const size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (!value.empty() && value.back() == '\r') value.pop_back();
      headers[name] = value;
    }
    const std::string authorization = headers["authorization"];
    const size_t from = authorization.find("SignedHeaders=") + 14;
    std::istringstream names(authorization.substr(from, authorization.find(',', from) - from));
    while (std::getline(names, line, ';')) seen.headers[line] = headers[line];
    seen.payload_sha256 = headers["x-amz-content-sha256"];
    seen.amz_date = headers["x-amz-date"];
    EXPECT_EQ(target, std::string(c.path) + "/bucket/transfers/ab");
    EXPECT_EQ(S3Signer(credentials).Authorization(seen), authorization) << raw;
  }
}

TEST(S3RetryTest, WhatIsTriedAgain) {
  auto answer = [](long status, const char* code) {
    return Result<S3Response>(
        S3Response{status, std::string("<Error><Code>") + code + "</Code></Error>", {}});
  };
  EXPECT_TRUE(S3Retryable(UnavailableError("no answer")));
  EXPECT_FALSE(S3Retryable(CancelledError("download stopped")));
  EXPECT_TRUE(S3Retryable(answer(503, "SlowDown")));
  EXPECT_TRUE(S3Retryable(answer(500, "InternalError")));
  EXPECT_TRUE(S3Retryable(answer(429, "")));
  EXPECT_TRUE(S3Retryable(answer(409, "ConditionalRequestConflict")));
  EXPECT_TRUE(S3Retryable(answer(409, "OperationAborted")));
  EXPECT_FALSE(S3Retryable(answer(409, "BucketAlreadyExists")));
  EXPECT_FALSE(S3Retryable(answer(412, "PreconditionFailed")));
  EXPECT_FALSE(S3Retryable(answer(403, "AccessDenied")));
  EXPECT_FALSE(S3Retryable(answer(200, "")));
  // Not an error the caller can do anything about, only a busy store.
  EXPECT_EQ(S3Error("publish", *answer(409, "ConditionalRequestConflict")).code(),
            StatusCode::kUnavailable);
}

TEST(S3RetryTest, PausesGrowWithJitterUpToTheirCap) {
  const RetryPolicy policy{std::chrono::milliseconds(100), std::chrono::milliseconds(1000)};
  EXPECT_EQ(policy.Pause(1, 0.0).count(), 50);
  EXPECT_EQ(policy.Pause(1, 0.999).count(), 99);
  EXPECT_EQ(policy.Pause(2, 0.0).count(), 100);
  EXPECT_EQ(policy.Pause(4, 0.5).count(), 600);
  EXPECT_EQ(policy.Pause(5, 0.0).count(), 500);  // capped at 1000
  EXPECT_EQ(policy.Pause(60, 1.0).count(), 1000);
  // A budget refuses a pause that would end past its deadline.
  RetryBudget budget(std::chrono::milliseconds(120), policy);
  EXPECT_TRUE(budget.Next());   // 50 to 100 ms
  EXPECT_FALSE(budget.Next());  // another 100 to 200 ms would pass it
  EXPECT_EQ(budget.retries(), 1);
}

TEST(S3LifecycleTest, OperatorsRulesAreKept) {
  const std::string ours =
      "<Rule><ID>abandoned-uploads</ID><Status>Enabled</Status></Rule>"
      "<Rule><ID>expired-transfers</ID><Status>Enabled</Status></Rule>";
  EXPECT_EQ(MergeLifecycleRules("", ours),
            "<LifecycleConfiguration>" + ours + "</LifecycleConfiguration>");
  const std::string installed =
      "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Rule><ID>logs</ID><Filter><Prefix>logs/</Prefix></Filter><Status>Enabled</Status>"
      "</Rule><Rule><ID>expired-transfers</ID><Status>Disabled</Status></Rule>"
      "</LifecycleConfiguration>";
  EXPECT_EQ(MergeLifecycleRules(installed, ours),
            "<LifecycleConfiguration><Rule><ID>logs</ID><Filter><Prefix>logs/</Prefix>"
            "</Filter><Status>Enabled</Status></Rule>" +
                ours + "</LifecycleConfiguration>");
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

/*
 * Tests the transfer API client helpers. Probe sends GET /upload under a base and calls it
 * reachable only for 200, 400, 405 or 429; it also reports whether the final response, after
 * redirects, came over TLS. CheckServerConnection normalizes the cached base, probes its https
 * form and then its http form, and reports and caches whichever answered, or the https form when
 * neither did. The remaining tests fix how UploadTarget and DownloadTarget build request URLs.
 * They also fix how RateLimitMessage turns a 429 body into trimmed text, reading no more than
 * kRateLimitBodyLimit bytes even when the body never ends.
 */
#include "net/transfer_api_client.h"

#include <gtest/gtest.h>

#include "tests/net/net_test_util.h"
#include "tests/support/loopback_http.h"

namespace velmorin {
namespace {

using std::chrono::milliseconds;

// Answers GET /upload with the status in the query-less path's server.
void AnswerUpload(LoopbackHttpServer& server, int status) {
  // The lambda captures status by value, so the handler stays valid after this function returns.
  server.http().Get("/upload", [status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("upload endpoint", "text/plain");
  });
}

HttpClient ProbeClient() {
  HttpClientOptions options;
  options.timeout = milliseconds(8000);
  // Trusting the shared test CA lets probes finish handshakes with the TLS loopback servers.
  options.ca_file = TestCertificate::Shared().ca_file();
  return HttpClient(options);
}

TEST(ProbeTest, OnlyReachableStatusesCount) {
  // Statuses outside the four reachable ones count as no answer, including success codes such as
  // 201 and 204.
  for (int status : {200, 400, 405, 429, 201, 204, 403, 404, 409, 500, 503}) {
    SCOPED_TRACE(status);
    LoopbackHttpServer server;
    AnswerUpload(server, status);
    server.Start();
    ProbeResult probe = Probe(ProbeClient(), server.base_url());
    bool reachable = status == 200 || status == 400 || status == 405 || status == 429;
    EXPECT_EQ(probe.reachable, reachable);
    EXPECT_FALSE(probe.tls);
  }
  // A base with no listener is neither reachable nor TLS.
  ProbeResult none = Probe(ProbeClient(), "http://127.0.0.1:1");
  EXPECT_FALSE(none.reachable);
  EXPECT_FALSE(none.tls);
}

TEST(ProbeTest, ReportsTlsOfTheFinalResponse) {
  VELMORIN_SKIP_WITHOUT_TLS_TEST_SERVER();
  LoopbackHttpServer tls(LoopbackHttpServer::Kind::kTls);
  AnswerUpload(tls, 405);
  tls.Start();
  LoopbackHttpServer plain;
  plain.http().Get("/upload", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(tls.url("/upload"), 301);
  });
  plain.Start();

  ProbeResult direct = Probe(ProbeClient(), tls.base_url());
  EXPECT_TRUE(direct.reachable);
  EXPECT_TRUE(direct.tls);
  // The plain server's 301 is followed, so both the answer and its TLS flag come from the TLS
  // server.
  ProbeResult redirected = Probe(ProbeClient(), plain.base_url());
  EXPECT_TRUE(redirected.reachable);
  EXPECT_TRUE(redirected.tls);
  // A refused TLS handshake is no answer at all.
  ProbeResult wrong_scheme =
      Probe(ProbeClient(), "https://127.0.0.1:" + std::to_string(plain.port()));
  EXPECT_FALSE(wrong_scheme.reachable);
  EXPECT_FALSE(wrong_scheme.tls);
}

class CheckServerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.ca_file = TestCertificate::Shared().ca_file();
    settings_.https_default = "https://127.0.0.1:1";
    // Both defaults point where nothing answers, so each test passes only through the base it
    // caches.
    settings_.http_default = "http://127.0.0.1:1";
  }
  ServerSettings settings_;  // no config folder: the cache decides
  ServerUrlCache cache_;
  ScopedEnv no_env_{kServerEnvVar, std::nullopt};
};

TEST_F(CheckServerConnectionTest, ProbesTheBareHostOverHttpsFirst) {
  VELMORIN_SKIP_WITHOUT_TLS_TEST_SERVER();
  LoopbackHttpServer tls(LoopbackHttpServer::Kind::kTls);
  AnswerUpload(tls, 405);
  tls.Start();
  const std::string host = "127.0.0.1:" + std::to_string(tls.port());
  cache_.Store("HTTPS://" + host + ":8080");

  ConnectionCheck info = CheckServerConnection(settings_, cache_);
  EXPECT_TRUE(info.connected);
  EXPECT_TRUE(info.tls);
  EXPECT_EQ(info.server_url, "https://" + host);
  EXPECT_EQ(cache_.Load(), "https://" + host);
}

TEST_F(CheckServerConnectionTest, FallsBackToHttpWhenTlsGetsNoAnswer) {
  LoopbackHttpServer plain;
  AnswerUpload(plain, 429);
  plain.Start();
  const std::string host = "127.0.0.1:" + std::to_string(plain.port());

  // The https form gets no TLS answer from a plain server, so the http form wins; a base without a
  // scheme ends the same way.
  for (std::string base : {"https://" + host, host}) {  // the second has no scheme
    SCOPED_TRACE(base);
    cache_.Store(base);
    ConnectionCheck info = CheckServerConnection(settings_, cache_);
    EXPECT_TRUE(info.connected);
    EXPECT_FALSE(info.tls);
    EXPECT_EQ(info.server_url, "http://" + host);
    EXPECT_EQ(cache_.Load(), "http://" + host);
  }
}

TEST_F(CheckServerConnectionTest, AnHttpAnswerRedirectedToHttpsReportsTls) {
  VELMORIN_SKIP_WITHOUT_TLS_TEST_SERVER();
  LoopbackHttpServer tls(LoopbackHttpServer::Kind::kTls);
  AnswerUpload(tls, 200);
  tls.Start();
  LoopbackHttpServer plain;
  plain.http().Get("/upload", [&](const httplib::Request&, httplib::Response& res) {
    // The 302 makes the http form's answer arrive over TLS, so tls is true while server_url stays
    // the plain base.
    res.set_redirect(tls.url("/upload"), 302);
  });
  plain.Start();
  cache_.Store(plain.base_url());

  ConnectionCheck info = CheckServerConnection(settings_, cache_);
  EXPECT_TRUE(info.connected);
  EXPECT_TRUE(info.tls);
  EXPECT_EQ(info.server_url, plain.base_url());
}

TEST_F(CheckServerConnectionTest, NoAnswerReportsTheHttpsFormDisconnected) {
  LoopbackHttpServer plain;
  AnswerUpload(plain, 404);  // answers, but not as the transfer server
  plain.Start();
  const std::string host = "127.0.0.1:" + std::to_string(plain.port());
  cache_.Store("http://" + host);

  // Neither form is reachable, so the https form is both reported and cached.
  ConnectionCheck info = CheckServerConnection(settings_, cache_);
  EXPECT_FALSE(info.connected);
  EXPECT_FALSE(info.tls);
  EXPECT_EQ(info.server_url, "https://" + host);
  EXPECT_EQ(cache_.Load(), "https://" + host);
}

TEST(TransferApiClientTest, RequestTargets) {
  const std::string token = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(UploadTarget("https://h.example"), "https://h.example/upload");
  EXPECT_EQ(DownloadTarget("https://h.example", token, false),
            "https://h.example/download?token=" + token);
  // The token is form-encoded, a space becoming + and & becoming %26, and a preview request adds
  // &preview=1.
  EXPECT_EQ(DownloadTarget("http://h", "a b&c", true), "http://h/download?token=a+b%26c&preview=1");
}

TEST(TransferApiClientTest, RateLimitMessageIsTheTrimmedBody) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {"\n\n  Zu viele Uploads von dieser Adresse.  \r\n\n",
       "Zu viele Uploads von dieser Adresse."},
      {"", ""},
      {" \t\r\n ", ""},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {std::string(4095, 'a') + "\xC3\xA4"
                                "after",
       std::string(4095, 'a')},  // cut inside "ä"
  };
  // The cases cover outer whitespace, empty and blank bodies, an invalid byte replaced by a
  // substitute sequence, and a body cut at the limit. In that last case the 4095 'a' bytes are
  // followed by a character cut in two, so its incomplete part and all that follows are dropped.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    LoopbackHttpServer server;
    server.http().Post("/upload", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 429;
      res.set_content(c.body, "text/plain");
    });
    server.Start();
    HttpRequest request;
    request.method = "POST";
    request.url = server.url("/upload");
    auto response = HttpClient().Send(request);
    ASSERT_TRUE(response.ok()) << response.status().ToString();
    EXPECT_EQ((*response)->status(), 429);
    EXPECT_EQ(RateLimitMessage(**response), c.message);
  }
}

TEST(TransferApiClientTest, AnEndlessRateLimitBodyIsReadOnlyUpToTheLimit) {
  LoopbackHttpServer server;
  server.http().Get("/download", [](const httplib::Request&, httplib::Response& res) {
    res.status = 429;
    // The provider writes 1000 bytes on every call and never ends the stream, so the test finishes
    // only if RateLimitMessage stops reading at its limit.
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::string block(1000, 'z');
      return sink.write(block.data(), block.size());
    });
  });
  server.Start();
  auto response = HttpClient().Send(HttpRequest{.url = server.url("/download?token=x")});
  ASSERT_TRUE(response.ok()) << response.status().ToString();
  // The message is exactly kRateLimitBodyLimit bytes long, with nothing trimmed, since the body
  // holds no whitespace.
  EXPECT_EQ(RateLimitMessage(**response), std::string(kRateLimitBodyLimit, 'z'));
}

}  // namespace
}  // namespace velmorin

/*
 * Tests the https-to-http scheme fallback. HttpFormOf rewrites only an https URL, matching the
 * scheme in any case. SendWithSchemeFallback resends a request in its http form only when the
 * https form got no response at all, and runs its callback once that http form answers. The
 * fixture is a plain-HTTP loopback server that counts hits on /download and /upload, so each test
 * can check how many requests reached it. The tests also follow ServerUrlCache: a download that
 * falls back caches the http form through the callback, and PreflightUploadBase switches to and
 * caches the http form only when it answers and the context is not cancelled.
 */
#include "net/scheme_fallback.h"

#include <gtest/gtest.h>

#include <atomic>

#include "net/transfer_api_client.h"
#include "tests/net/net_test_util.h"
#include "tests/support/loopback_http.h"

namespace velmorin {
namespace {

// Only the scheme is lowered; the host keeps its case, as in H:1. An http URL or a string with no
// scheme yields nullopt.
TEST(SchemeFallbackTest, HttpFormOfAnHttpsUrl) {
  EXPECT_EQ(HttpFormOf("https://h/x"), "http://h/x");
  EXPECT_EQ(HttpFormOf("HTTPS://H:1"), "http://H:1");
  EXPECT_EQ(HttpFormOf("http://h"), std::nullopt);
  EXPECT_EQ(HttpFormOf("h"), std::nullopt);
  EXPECT_TRUE(IsHttpsURL("hTtPs://x"));
}

// A server that speaks only plain HTTP: its https form gets no answer (the
// TLS handshake fails), its http form answers 404.
class PlainOnlyServerTest : public ::testing::Test {
 protected:
  // Both routes answer 404, so the tests show that any status, even a failing one, counts as an
  // answer.
  void SetUp() override {
    server_.http().Get("/download", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = 404;
    });
    server_.http().Get("/upload", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      res.status = 404;
    });
    server_.Start();
    host_ = "127.0.0.1:" + std::to_string(server_.port());
    settings_.ca_file = TestCertificate::Shared().ca_file();
  }

  LoopbackHttpServer server_;
  std::atomic<int> hits_{0};
  std::string host_;
  ServerSettings settings_;
  ServerUrlCache cache_;
  // Keeps kServerEnvVar unset while each test runs, so resolution cannot take a value from the
  // real environment.
  ScopedEnv no_env_{kServerEnvVar, std::nullopt};
};

TEST_F(PlainOnlyServerTest, ADownloadFallsBackAndAnyStatusCachesTheHttpForm) {
  // The fixture sets no config folder, so getServerURL returns this cached https base.
  cache_.Store("https://" + host_);
  HttpClient client(TransferClientOptions(settings_));
  HttpRequest request;
  request.url = DownloadTarget(getServerURL(settings_, cache_), "t", false);
  request.cancel = CancelContext::Root();
  bool answered = false;
  auto response = SendWithSchemeFallback(client, request, [&] {
    answered = true;
    CacheHttpFormOfServerURL(settings_, cache_);
  });
  ASSERT_TRUE(response.ok()) << response.status().ToString();
  EXPECT_TRUE(answered);
  EXPECT_EQ((*response)->status(), 404);
  // The response URL shows that the retry kept the path and query and changed only the scheme.
  EXPECT_EQ((*response)->url(), "http://" + host_ + "/download?token=t");
  EXPECT_EQ(cache_.Load(), "http://" + host_);
}

TEST_F(PlainOnlyServerTest, NoFallbackWhenCancelledOrNotHttpsOrBothFail) {
  HttpClient client(TransferClientOptions(settings_));
  int answered = 0;
  auto count = [&] { ++answered; };

  HttpRequest cancelled;
  cancelled.url = "https://" + host_ + "/download?token=t";
  cancelled.cancel = CancelContext::Root();
  // Cancelling before the send makes the call return the cancelled status without trying the http
  // form, so hits_ stays 0.
  cancelled.cancel->Cancel();
  auto r1 = SendWithSchemeFallback(client, cancelled, count);
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(r1.status().SameAs(CancelContext::ContextCancelled()));

  HttpRequest dead;
  // Nothing answers on port 1, so both forms fail and the result is a kNoResponse failure.
  dead.url = "https://127.0.0.1:1/download?token=t";
  auto r2 = SendWithSchemeFallback(client, dead, count);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(HttpFailureOf(r2.status()), HttpFailure::kNoResponse);

  HttpRequest plain_dead;
  plain_dead.url = "http://127.0.0.1:1/download?token=t";
  // An http URL has no other form to try, so its failure is returned.
  EXPECT_FALSE(SendWithSchemeFallback(client, plain_dead, count).ok());

  EXPECT_EQ(answered, 0);
  EXPECT_EQ(hits_, 0);
}

TEST(SchemeFallbackTest, AStatusNeverTriggersTheFallback) {
  // Skips the test where a TLS loopback server cannot be run.
  VELMORIN_SKIP_WITHOUT_TLS_TEST_SERVER();
  LoopbackHttpServer tls(LoopbackHttpServer::Kind::kTls);
  tls.http().Get("/download",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  tls.Start();
  HttpClientOptions options;
  options.ca_file = TestCertificate::Shared().ca_file();
  bool answered = false;
  // A 500 is a response, so the http form is never tried and the callback never runs.
  auto response = SendWithSchemeFallback(
      HttpClient(options), HttpRequest{.url = tls.url("/download")}, [&] { answered = true; });
  ASSERT_TRUE(response.ok());
  EXPECT_EQ((*response)->status(), 500);
  EXPECT_FALSE(answered);
}

TEST_F(PlainOnlyServerTest, UploadPreflightSwitchesToTheHttpFormThatAnswers) {
  const std::string https_base = "https://" + host_;
  // The https preflight gets no answer and the http form answers 404, which is enough to switch. A
  // hit count of 1 shows that only the http form reached the server.
  EXPECT_EQ(PreflightUploadBase(settings_, cache_, https_base), "http://" + host_);
  EXPECT_EQ(cache_.Load(), "http://" + host_);
  EXPECT_EQ(hits_, 1);
}

TEST_F(PlainOnlyServerTest, ACancelledUploadPreflightDoesNotFallBack) {
  CancelContextPtr ctx = CancelContext::Root();
  ctx->Cancel();
  const std::string https_base = "https://" + host_;
  // With the context already cancelled, the base comes back unchanged and the cache stays empty,
  // so neither form was probed.
  EXPECT_EQ(PreflightUploadBase(settings_, cache_, https_base, std::chrono::seconds(5), ctx),
            https_base);
  EXPECT_EQ(cache_.Load(), "");
  EXPECT_EQ(hits_, 0);
}

TEST(UploadPreflightTest, KeepsTheBaseWhenHttpsAnswersOrNothingDoes) {
  VELMORIN_SKIP_WITHOUT_TLS_TEST_SERVER();
  LoopbackHttpServer tls(LoopbackHttpServer::Kind::kTls);
  std::atomic<int> hits{0};
  tls.http().Get("/upload", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 503;  // statuses do not matter here
  });
  tls.Start();
  ServerSettings settings;
  settings.ca_file = TestCertificate::Shared().ca_file();
  ServerUrlCache cache;
  // A marker value that would change if any preflight call wrote the cache.
  cache.Store("untouched");

  // The https base answers 503 and is kept, after exactly one request.
  EXPECT_EQ(PreflightUploadBase(settings, cache, tls.base_url()), tls.base_url());
  EXPECT_EQ(hits, 1);
  // Neither form answers on port 1, so the https base is returned as given and the cache is not
  // touched.
  EXPECT_EQ(PreflightUploadBase(settings, cache, "https://127.0.0.1:1"), "https://127.0.0.1:1");
  EXPECT_EQ(PreflightUploadBase(settings, cache, "http://127.0.0.1:1"), "http://127.0.0.1:1");
  EXPECT_EQ(cache.Load(), "untouched");
}

}  // namespace
}  // namespace velmorin

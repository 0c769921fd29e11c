#include "net/http_client.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <dlfcn.h>
#include <netdb.h>
#endif

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "tests/net/net_test_util.h"
#include "tests/support/loopback_http.h"

#ifndef _WIN32
namespace velmorin {
namespace {

// A name that the resolver does not answer: its resolution waits until the
// test opens the gate (at most 10 s), then fails.
constexpr char kUnansweredHost[] = "unanswered.invalid";
Gate unanswered_release;
std::atomic<int> unanswered_waiting{0};

}  // namespace
}  // namespace velmorin

// Takes the C library's place, for libcurl's resolver threads too; names
// other than kUnansweredHost are resolved as usual.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, velmorin::kUnansweredHost) == 0) {
    ++velmorin::unanswered_waiting;
    velmorin::unanswered_release.Wait(std::chrono::seconds(10));
    --velmorin::unanswered_waiting;
    return EAI_AGAIN;
  }
  return real(node, service, hints, res);
}
#endif

namespace velmorin {
namespace {

using std::chrono::milliseconds;

HttpClientOptions Trusting(HttpClientOptions options = {}) {
  options.ca_file = TestCertificate::Shared().ca_file();
  return options;
}

HttpRequest Get(std::string url, CancelContextPtr cancel = nullptr) {
  HttpRequest request;
  request.url = std::move(url);
  request.cancel = std::move(cancel);
  return request;
}

std::string ReadAll(ByteSource& source, Status* error = nullptr, size_t block = 1000) {
  std::string out;
  std::vector<uint8_t> buf(block);
  while (true) {
    Result<size_t> n = source.Read(buf);
    if (!n.ok()) {
      if (error) *error = n.status();
      return out;
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

TEST(HttpClientTest, StreamsTheBodyAndReportsTheHead) {
  LoopbackHttpServer server;
  const std::string body = Pattern(0, 200000);
  server.http().Get("/data", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Marker", "  yes ");
    res.set_content(body, "application/octet-stream");
  });
  server.Start();

  auto response = HttpClient().Send(Get(server.url("/data")));
  ASSERT_TRUE(response.ok()) << response.status().ToString();
  HttpResponse& r = **response;
  EXPECT_EQ(r.status(), 200);
  EXPECT_FALSE(r.tls());
  EXPECT_EQ(r.url(), server.url("/data"));
  EXPECT_EQ(r.content_length(), 200000);
  EXPECT_EQ(r.header("x-MARKER"), "yes");
  EXPECT_EQ(r.header("X-Absent"), std::nullopt);
  Status error;
  EXPECT_EQ(ReadAll(r.body(), &error, 777), body);
  EXPECT_TRUE(error.ok()) << error.ToString();
  EXPECT_EQ(r.body().Read(std::span<uint8_t>()).value(), 0u);
}

TEST(HttpClientTest, FollowsARedirectToHttpsAndReportsTls) {
  VELMORIN_SKIP_WITHOUT_TLS_TEST_SERVER();
  LoopbackHttpServer tls(LoopbackHttpServer::Kind::kTls);
  tls.http().Get("/upload", [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_content("chunked", "text/plain");
  });
  tls.Start();
  LoopbackHttpServer plain;
  plain.http().Get("/upload", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(tls.url("/upload"), 302);
    res.set_content("moved away", "text/plain");
  });
  plain.Start();

  auto response = HttpClient(Trusting()).Send(Get(plain.url("/upload")));
  ASSERT_TRUE(response.ok()) << response.status().ToString();
  EXPECT_EQ((*response)->status(), 405);
  EXPECT_TRUE((*response)->tls());
  EXPECT_EQ((*response)->url(), tls.url("/upload"));
  std::string body;
  EXPECT_TRUE((*response)->ReadBodyAtMost(100, body).ok());
  EXPECT_EQ(body, "chunked");  // the redirect's own body is not part of it
}

TEST(HttpClientTest, AnUntrustedCertificateGetsNoResponse) {
  VELMORIN_SKIP_WITHOUT_TLS_TEST_SERVER();
  LoopbackHttpServer tls(LoopbackHttpServer::Kind::kTls);
  tls.http().Get("/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  tls.Start();
  auto response = HttpClient().Send(Get(tls.url("/")));  // system store only
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(HttpFailureOf(response.status()), HttpFailure::kNoResponse);
}

// Only http and https are spoken, also on redirects, and a URL without a
// scheme is not guessed: none of these even connects to the listener.
TEST(HttpClientTest, OtherSchemesAreRefused) {
  SilentListener listener;
  const std::string host = "127.0.0.1:" + std::to_string(listener.port());
  LoopbackHttpServer server;
  server.http().Get("/to-ftp", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://" + host + "/x", 302);
  });
  server.http().Get("/to-file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname", 302);
  });
  server.Start();

  struct Case {
    std::string url;
    HttpFailure failure;
  } cases[] = {
      {"file:///etc/hostname", HttpFailure::kNoResponse},
      {"file:///etc/hostname/upload", HttpFailure::kNoResponse},
      {"ftp://" + host + "/upload", HttpFailure::kNoResponse},
      {host + "/upload", HttpFailure::kNoResponse},
      {"\xEF\xBB\xBFhttp://" + host + "/upload", HttpFailure::kNoResponse},
      {server.url("/to-ftp"), HttpFailure::kNoResponse},
      {server.url("/to-file"), HttpFailure::kNoResponse},
      {"http://exa mple.com/upload", HttpFailure::kBadRequest},
      {"http://[::1/upload", HttpFailure::kBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpClientOptions options;
    options.timeout = milliseconds(3000);
    auto response = HttpClient(options).Send(Get(c.url));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(HttpFailureOf(response.status()), c.failure) << response.status().ToString();
    EXPECT_FALSE(listener.TakeConnection());
  }
  // The listener does notice a connection.
  EXPECT_FALSE(HttpClient(HttpClientOptions{.timeout = milliseconds(100)})
                   .Send(Get(listener.http_url("/upload")))
                   .ok());
  EXPECT_TRUE(listener.TakeConnection());
}

TEST(HttpClientTest, AConnectionLostInTheBodyIsAnErrorNotAShortEnd) {
  LoopbackHttpServer server;
  server.http().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= 30000) return false;  // drops the connection
                               std::string block = Pattern(offset, 10000);
                               return sink.write(block.data(), block.size());
                             });
  });
  server.Start();

  auto response = HttpClient().Send(Get(server.url("/cut")));
  ASSERT_TRUE(response.ok()) << response.status().ToString();
  Status error;
  std::string got = ReadAll((*response)->body(), &error);
  EXPECT_EQ(got, Pattern(0, got.size()));
  EXPECT_LE(got.size(), 30000u);
  EXPECT_EQ(HttpFailureOf(error), HttpFailure::kNoResponse) << error.ToString();
  // The error stays.
  uint8_t byte;
  EXPECT_FALSE((*response)->body().Read(std::span<uint8_t>(&byte, 1)).ok());
}

TEST(HttpClientTest, ReadsAtMostTheLimitOfAnEndlessBody) {
  LoopbackHttpServer server;
  server.http().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::string block(8192, 'x');
      return sink.write(block.data(), block.size());
    });
  });
  server.Start();

  auto response = HttpClient().Send(Get(server.url("/endless")));
  ASSERT_TRUE(response.ok()) << response.status().ToString();
  EXPECT_EQ((*response)->content_length(), -1);
  std::string body = "prefix:";
  EXPECT_TRUE((*response)->ReadBodyAtMost(4096, body).ok());
  EXPECT_EQ(body, "prefix:" + std::string(4096, 'x'));
}

// The server sees a chunked body without a declared length, and it sees the
// first bytes while the source is still held back: the body is sent while
// it is produced.
TEST(HttpClientTest, PostStreamsTheBodyChunked) {
  struct Seen {
    std::mutex mutex;
    std::string transfer_encoding, content_length, expect, content_type, body;
  } seen;
  Gate first_bytes_arrived;
  LoopbackHttpServer server;
  server.http().Post("/upload", [&](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    std::string body;
    reader([&](const char* data, size_t n) {
      body.append(data, n);
      first_bytes_arrived.Open();
      return true;
    });
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.transfer_encoding = req.get_header_value("Transfer-Encoding");
    seen.content_length = req.get_header_value("Content-Length");
    seen.expect = req.get_header_value("Expect");
    seen.content_type = req.get_header_value("Content-Type");
    seen.body = std::move(body);
    res.status = 200;
  });
  server.Start();

  // 1000 bytes, then the rest only once the server has the first ones.
  class HeldBackSource : public ByteSource {
   public:
    explicit HeldBackSource(Gate& gate) : gate_(gate) {}
    Result<size_t> Read(std::span<uint8_t> buf) override {
      if (rest_.produced() == 0 && !first_done_) {
        first_done_ = true;
        return first_.Read(buf.subspan(0, std::min<size_t>(buf.size(), 1000)));
      }
      if (!gate_.Wait(milliseconds(5000))) return IoError("the body was not streamed");
      return rest_.Read(buf);
    }
    size_t largest_request() const { return rest_.largest_request(); }

   private:
    Gate& gate_;
    bool first_done_ = false;
    PatternSource first_{1000};
    PatternSource rest_{300000};
  } source(first_bytes_arrived);

  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/upload");
  // (not form data: the test server would parse that itself)
  request.headers = {{"Content-Type", "application/x-test; v=1"}};
  request.body = &source;
  auto response = HttpClient().Send(request);
  ASSERT_TRUE(response.ok()) << response.status().ToString();
  EXPECT_EQ((*response)->status(), 200);
  EXPECT_LE(source.largest_request(), size_t{256} << 10);
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.transfer_encoding, "chunked");
  EXPECT_EQ(seen.content_length, "");
  EXPECT_EQ(seen.expect, "");
  EXPECT_EQ(seen.content_type, "application/x-test; v=1");
  EXPECT_EQ(seen.body, Pattern(0, 1000) + Pattern(0, 300000));
}

TEST(HttpClientTest, AFailingBodySourceIsReportedApartFromTheNetwork) {
  LoopbackHttpServer server;
  server.http().Post("/upload", [](const httplib::Request&, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    reader([](const char*, size_t) { return true; });
    res.status = 200;
  });
  server.Start();

  class FailingSource : public ByteSource {
   public:
    Result<size_t> Read(std::span<uint8_t> buf) override {
      if (calls_++ < 3) return pattern_.Read(buf);
      return IoError("disk gone");
    }

   private:
    int calls_ = 0;
    PatternSource pattern_;
  } source;
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/upload");
  request.body = &source;
  auto response = HttpClient().Send(request);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(HttpFailureOf(response.status()), HttpFailure::kBodySource);
  EXPECT_NE(response.status().message().find("disk gone"), std::string::npos);
}

TEST(HttpClientTest, TimeLimitsEndARequestWithoutAnswer) {
  SilentListener silent;
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "timeout" : "answer_timeout");
    HttpClientOptions options;
    (whole ? options.timeout : options.answer_timeout) = milliseconds(200);
    auto start = std::chrono::steady_clock::now();
    auto response = HttpClient(options).Send(Get(silent.http_url("/upload")));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(HttpFailureOf(response.status()), HttpFailure::kNoResponse);
    EXPECT_GE(Since(start), milliseconds(190));
    EXPECT_LT(Since(start), milliseconds(3000));
  }
}

TEST(HttpClientTest, TheAnswerTimeLimitDoesNotBoundTheBody) {
  LoopbackHttpServer server;
  server.http().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 4) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(milliseconds(150));
      return sink.write("x", 1);
    });
  });
  server.Start();
  HttpClientOptions options;
  options.answer_timeout = milliseconds(300);  // the body takes about 600 ms
  auto response = HttpClient(options).Send(Get(server.url("/slow")));
  ASSERT_TRUE(response.ok()) << response.status().ToString();
  Status error;
  EXPECT_EQ(ReadAll((*response)->body(), &error), "xxxx");
  EXPECT_TRUE(error.ok()) << error.ToString();
}

// Where a request can block, cancelling its context or closing the response
// ends the blocked call promptly.
TEST(HttpClientTest, CancelAndCloseEndBlockedCalls) {
  SilentListener silent;
  SaturatedListener saturated;
  Gate release;
  LoopbackHttpServer stalling;
  stalling.http().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 release.Wait(milliseconds(10000));
                                 return false;
                               }
                               return sink.write("0123456789", 10);
                             });
  });
  stalling.Start();

  enum class Where { kConnect, kAnswer, kSend, kBodyCancel, kBodyClose };
  for (Where where :
       {Where::kConnect, Where::kAnswer, Where::kSend, Where::kBodyCancel, Where::kBodyClose}) {
    SCOPED_TRACE(static_cast<int>(where));
    if (where == Where::kConnect && !saturated.saturated()) {
      ADD_FAILURE() << "could not make a connect hang on this machine";
      continue;
    }
    CancelContextPtr ctx = CancelContext::Root();
    PatternSource endless;
    HttpRequest request = Get(silent.http_url("/upload"), ctx);
    std::unique_ptr<HttpResponse> response;
    if (where == Where::kConnect) request.url = saturated.http_url("/upload");
    if (where == Where::kSend) {
      request.method = "POST";
      request.body = &endless;
    }
    if (where == Where::kBodyCancel || where == Where::kBodyClose) {
      request.url = stalling.url("/stall");
      auto sent = HttpClient().Send(request);
      ASSERT_TRUE(sent.ok()) << sent.status().ToString();
      response = std::move(*sent);
      uint8_t buf[100];
      ASSERT_EQ(response->body().Read(buf).value(), 10u);
    }

    auto start = std::chrono::steady_clock::now();
    std::function<void()> trigger = ctx->CancelFunc();
    if (where == Where::kBodyClose) trigger = response->Closer();
    // Later than libcurl's own early timers, so that only a wake-up ends the wait.
    DelayedAction action(milliseconds(300), trigger);
    Status outcome;
    if (response) {
      uint8_t buf[100];
      outcome = response->body().Read(buf).status();
    } else {
      outcome = HttpClient().Send(request).status();
    }
    auto fired = action.join();
    auto late = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - fired);
    EXPECT_GE(Since(start), milliseconds(290)) << "the call did not block";
    EXPECT_LT(late, milliseconds(1000));
    if (where == Where::kBodyClose) {
      EXPECT_TRUE(outcome.SameAs(HttpResponseClosed())) << outcome.ToString();
    } else {
      EXPECT_TRUE(outcome.SameAs(CancelContext::ContextCancelled())) << outcome.ToString();
    }
    if (where == Where::kSend) {
      EXPECT_GT(endless.produced(), 0);
    }
  }
  release.Open();
}

TEST(HttpClientTest, ACancelEndsAnUnansweredNameResolution) {
#ifdef _WIN32
  GTEST_SKIP() << "the resolver that never answers replaces the C library's getaddrinfo, "
                  "which only a Linux build can do";
#else
  CancelContextPtr ctx = CancelContext::Root();
  DelayedAction action(milliseconds(300), ctx->CancelFunc());
  auto start = std::chrono::steady_clock::now();
  Status outcome =
      HttpClient().Send(Get(std::string("http://") + kUnansweredHost + "/upload", ctx)).status();
  auto fired = action.join();
  auto late = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - fired);
  EXPECT_GE(Since(start), milliseconds(290)) << "the call did not block";
  EXPECT_LT(late, milliseconds(1000));
  EXPECT_TRUE(outcome.SameAs(CancelContext::ContextCancelled())) << outcome.ToString();
  EXPECT_EQ(unanswered_waiting.load(), 1);  // the resolution itself is still waiting
  unanswered_release.Open();
  while (unanswered_waiting.load() > 0) std::this_thread::sleep_for(milliseconds(1));
#endif
}

TEST(HttpClientTest, ACancelledContextFailsAtOnceAndACloserOutlivesItsResponse) {
  LoopbackHttpServer server;
  std::atomic<int> hits{0};
  server.http().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("abc", "text/plain");
  });
  server.Start();

  CancelContextPtr cancelled = CancelContext::Root();
  cancelled->Cancel();
  auto refused = HttpClient().Send(Get(server.url("/x"), cancelled));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().SameAs(CancelContext::ContextCancelled()));
  EXPECT_EQ(hits, 0);

  CancelContextPtr ctx = CancelContext::Root();
  std::function<void()> closer;
  {
    auto response = HttpClient().Send(Get(server.url("/x"), ctx));
    ASSERT_TRUE(response.ok());
    closer = (*response)->Closer();
    ctx->Cancel();
    uint8_t buf[8];
    EXPECT_TRUE((*response)->body().Read(buf).status().SameAs(CancelContext::ContextCancelled()));
  }
  closer();  // the response is gone: nothing happens
}

TEST(HttpClientTest, TheDefaultTransportReusesConnectionsTheIsolatedOneDoesNot) {
  LoopbackHttpServer server;
  server.AllowKeepAlive();
  std::mutex mutex;
  std::vector<int> ports;
  server.http().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    ports.push_back(req.remote_port);
    res.set_content("abc", "text/plain");
  });
  server.Start();

  for (HttpTransport transport : {HttpTransport::kDefault, HttpTransport::kIsolated}) {
    SCOPED_TRACE(static_cast<int>(transport));
    {
      std::lock_guard<std::mutex> lock(mutex);
      ports.clear();
    }
    HttpClientOptions options;
    options.transport = transport;
    for (int i = 0; i < 3; ++i) {
      auto response = HttpClient(options).Send(Get(server.url("/x")));
      ASSERT_TRUE(response.ok());
      EXPECT_EQ(ReadAll((*response)->body()), "abc");
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(ports.size(), 3u);
    size_t distinct = std::set<int>(ports.begin(), ports.end()).size();
    EXPECT_EQ(distinct, transport == HttpTransport::kDefault ? 1u : 3u);
  }
}

TEST(HttpClientTest, OnlyTheDefaultTransportTakesTheProxyFromTheEnvironment) {
  LoopbackHttpServer target;
  target.http().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  target.Start();
  LoopbackHttpServer proxy;
  proxy.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  proxy.Start();
  ScopedEnv http_proxy("http_proxy", proxy.base_url());
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);

  for (HttpTransport transport : {HttpTransport::kDefault, HttpTransport::kIsolated}) {
    HttpClientOptions options;
    options.transport = transport;
    auto response = HttpClient(options).Send(Get(target.url("/x")));
    ASSERT_TRUE(response.ok()) << response.status().ToString();
    EXPECT_EQ(ReadAll((*response)->body()),
              transport == HttpTransport::kDefault ? "via proxy" : "direct");
  }
}

}  // namespace
}  // namespace velmorin

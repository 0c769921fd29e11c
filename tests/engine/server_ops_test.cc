// The App's server check and update check, and a cancel of the probe that
// precedes a transfer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/engine/transfer_test_util.h"

namespace velmorin {
namespace {

using ServerOpsTest = TransferTest;

// Answers GET /upload with 405, as a transfer server does.
class ProbeTarget {
 public:
  explicit ProbeTarget(LoopbackHttpServer::Kind kind) : server_(kind) {
    server_.http().Get("/upload",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 405; });
    server_.Start();
  }
  int port() const { return server_.port(); }

 private:
  LoopbackHttpServer server_;
};

TEST_F(ServerOpsTest, CheckServerConnectionReportsAndCachesTheFormThatAnswers) {
  VELMORIN_SKIP_WITHOUT_TLS_TEST_SERVER();
  ProbeTarget plain(LoopbackHttpServer::Kind::kPlain);
  ProbeTarget tls(LoopbackHttpServer::Kind::kTls);
  std::string nobody;
  {
    RawServer gone([](TestSocket) {});
    nobody = gone.base_url().substr(7);
  }
  struct Case {
    std::string base;
    bool connected, ssl;
    std::string expected;
  } cases[] = {
      {"HTTPS://127.0.0.1:" + std::to_string(plain.port()), true, false,
       "http://127.0.0.1:" + std::to_string(plain.port())},
      {"http://127.0.0.1:" + std::to_string(tls.port()), true, true,
       "https://127.0.0.1:" + std::to_string(tls.port())},
      {"http://" + nobody, false, false, "https://" + nobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    UseServer(c.base);
    ServerConnectionInfo info = app_.CheckServerConnection();
    EXPECT_EQ(info.Connected, c.connected);
    EXPECT_EQ(info.SSL, c.ssl);
    EXPECT_EQ(info.ServerURL, c.expected);
    EXPECT_EQ(app_.serverURL(), c.expected);
    EXPECT_EQ(app_.getServerURL(), c.expected);
  }
}

// With no configured server and an empty cache a transfer first probes the
// default server; a cancel ends that probe at once, the transfer reports the
// cancel, and nothing is cached, so the next operation probes again.
TEST_F(ServerOpsTest, ACancelEndsTheProbeOfTheDefaultServer) {
  WriteFile(WorkPath("probe.bin"), RandomBytes(1000, 3));
  struct Case {
    std::string name;
    std::function<TransferOutcome()> transfer;
    TransferKind kind;
  } cases[] = {
      {"upload", [&] { return app_.Upload(WorkPath("probe.bin"), "Abc-Def-123"); },
       TransferKind::kUpload},
      {"download", [&] { return app_.Download("Abc-Def-123", WorkPath("probed.bin")); },
       TransferKind::kDownload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate contacted, release;
    RawServer silent([&](TestSocket fd) {  // takes the probe and never answers
      ReadAtLeast(fd, 1);
      contacted.Open();
      release.Wait(std::chrono::seconds(20));
    });
    NetworkSettings settings = app_.networkSettings();
    settings.server.https_default = "https://" + silent.base_url().substr(7);
    settings.server.http_default = silent.base_url();
    app_.setNetworkSettings(settings);
    UseServer("");

    TransferOutcome result;
    Worker transfer([&] { result = c.transfer(); });
    ASSERT_TRUE(contacted.Wait(std::chrono::seconds(20)));
    EXPECT_TRUE(app_.IsTransferActive());
    auto cancelled = std::chrono::steady_clock::now();
    EXPECT_TRUE(app_.CancelTransfer());
    transfer.Join();
    release.Open();
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.code, OutcomeCode::kCancelled);
    EXPECT_LT(Since(cancelled), std::chrono::seconds(2));
    EXPECT_EQ(app_.serverURL(), "");
    EXPECT_FALSE(FileExists(WorkPath("probed.bin")));
    ExpectCleanState();
  }
}

TEST_F(ServerOpsTest, CheckForUpdatesReadsTheManifest) {
  // HTTPS as the vendor host speaks it, where the build has such test
  // servers; reading the manifest does not depend on TLS.
  LoopbackHttpServer vendor(kTlsTestServers ? LoopbackHttpServer::Kind::kTls
                                            : LoopbackHttpServer::Kind::kPlain);
  vendor.http().Get("/velmorin/version.json",
                    [](const httplib::Request& req, httplib::Response& res) {
                      EXPECT_EQ(req.get_header_value("Cache-Control"), "no-cache");
                      res.set_content(R"({"version":"3.1.0","client":{"version":"v3.2.0",
                        "download_url":"https://vendor.example/neu"}})",
                                      "application/json");
                    });
  vendor.Start();
  NetworkSettings settings = app_.networkSettings();
  const std::string download_page = settings.update.download_page;
  settings.update.manifest_url = vendor.url("/velmorin/version.json");
  app_.setNetworkSettings(settings);

  UpdateInfo info = app_.CheckForUpdates();
  EXPECT_TRUE(info.UpdateAvailable);
  EXPECT_EQ(info.CurrentVersion, "v3.1.0");
  EXPECT_EQ(info.LatestVersion, "v3.2.0");
  EXPECT_EQ(info.DownloadURL, "https://vendor.example/neu");
  EXPECT_EQ(info.Changelog, "");

  settings.update.manifest_url = vendor.url("/velmorin/missing.json");
  app_.setNetworkSettings(settings);
  info = app_.CheckForUpdates();
  EXPECT_FALSE(info.UpdateAvailable);
  EXPECT_EQ(info.LatestVersion, "v3.1.0");
  EXPECT_EQ(info.DownloadURL, download_page);
}

}  // namespace
}  // namespace velmorin

#include "net/update_check.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/net/net_test_util.h"
#include "tests/support/loopback_http.h"

namespace velmorin {
namespace {

using std::chrono::milliseconds;

TEST(UpdateCheckTest, ParseVersionNumbers) {
  struct Case {
    std::string version;
    std::vector<int64_t> numbers;
  } cases[] = {
      {"v3.1.0", {3, 1, 0}},
      {"vV3.2", {3, 2}},
      {"Vv3.2", {0, 2}},  // only the "V" goes; "v3" reads as 0
      {" v3.2", {0, 2}},  // white space first: the "v" stays
      {"3.1.0-beta", {3, 1, 0}},
      {"3.2.0-rc1", {3, 2, 0}},
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {"word", {0}},
      {"+4.-5. 6.\t7", {4, -5, 6, 7}},
      {"1.\n2", {1, 0}},  // a line break is not skipped
      {"1.+-2.++3", {1, 0, 0}},
      {"9223372036854775807.9223372036854775808", {9223372036854775807, 0}},
      {"-9223372036854775808", {INT64_MIN}},
      {"\xC2\xA0"
       "5.\xC2\xA0"
       "6",
       {5, 6}},  // U+00A0 is white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(parseVersionNumbers(c.version), c.numbers);
  }
}

TEST(UpdateCheckTest, IsNewerVersion) {
  struct Case {
    std::string latest;
    bool newer;
  } cases[] = {
      {"v3.1.0", false},     {"3.1", false},       {"3.1.0.1", true}, {"3.10.0", true},
      {"3.1.0-beta", false}, {"3.2.0-rc1", true},  {" v9.0", false},  {"V3.2", true},
      {"vV3.2", true},       {"latest", false},    {"v3.0.9", false}, {"4", true},
      {"3.1.-1", false},     {"3.1.0.0.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latest);
    EXPECT_EQ(isNewerVersion("v3.1.0", c.latest), c.newer);
  }
  EXPECT_FALSE(isNewerVersion("v3.1.0.1", "3.1"));
}

UpdateCheckSettings TestSettings() {
  UpdateCheckSettings settings;
  settings.manifest_url = "https://127.0.0.1:1/velmorin/version.json";
  settings.current_version = "v3.1.0";
  settings.download_page = "https://vendor.example/velmorin/#download";
  settings.ca_file = TestCertificate::Shared().ca_file();
  return settings;
}

TEST(UpdateCheckTest, ManifestDecoding) {
  const UpdateCheckSettings settings = TestSettings();
  const std::string page = settings.download_page;
  struct Case {
    std::string body;
    bool available;
    std::string latest, url;
  } cases[] = {
      {R"({"version":"v3.1.1"})", true, "v3.1.1", ""},
      {R"({"version":"3.2","download_url":"https://d/top",
           "client":{"version":"v3.1.0"}})",
       false, "v3.1.0", "https://d/top"},
      {R"({"version":"3.2","download_url":"https://d/top",
           "client":{"version":"v3.1.0","download_url":""}})",
       false, "v3.1.0", "https://d/top"},
      {R"({"client":{"version":"3.3","download_url":"https://d/client"}})", true, "3.3",
       "https://d/client"},
      {R"({"version":"3.2","client":{"version":"","download_url":"https://d/c"}})", true, "3.2",
       "https://d/c"},
      {R"({"download_url":"https://d/x","client":{"download_url":"https://d/y"}})", false, "v3.1.0",
       page},
      {R"({"version":"3.1"})", false, "3.1", ""},
      {"\xEF\xBB\xBF{\"version\":\"3.2\"}", true, "3.2", ""},
      {R"({"VERSION":"3.4","Download_URL":"https://d/u"})", true, "3.4", "https://d/u"},
      {R"({"Version":"9.9","version":"3.0"})", false, "3.0", ""},  // exact name first
      {R"({"Client":{"Version":"3.5"},"other":[1,2]})", true, "3.5", ""},
      {R"({"version":null,"client":null})", false, "v3.1.0", page},
      // Failures: the initial record.
      {R"({"version":3.2})", false, "v3.1.0", page},
      {R"({"Version":3.2,"version":"3.9"})", false, "v3.1.0", page},
      {R"({"version":"3.2","client":"3.3"})", false, "v3.1.0", page},
      {R"({"version":"3.2","client":{"download_url":5}})", false, "v3.1.0", page},
      {R"(["version","3.2"])", false, "v3.1.0", page},
      {R"({"version":"3.2"} trailing)", false, "v3.1.0", page},
      {"", false, "v3.1.0", page},
      {"\xEF\xBB\xBF", false, "v3.1.0", page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    UpdateCheck info = UpdateCheckFromManifest(settings, c.body);
    EXPECT_EQ(info.update_available, c.available);
    EXPECT_EQ(info.current_version, "v3.1.0");
    EXPECT_EQ(info.latest_version, c.latest);
    EXPECT_EQ(info.download_url, c.url);
  }
}

TEST(UpdateCheckTest, BuildSettingsPointAtTheVendorHost) {
  UpdateCheckSettings settings = UpdateCheckSettings::FromBuild();
  EXPECT_EQ(settings.current_version, "v3.1.0");
  EXPECT_EQ(settings.manifest_url.rfind("https://", 0), 0u);
  EXPECT_NE(settings.manifest_url.find("/velmorin/version.json"), std::string::npos);
  EXPECT_NE(settings.download_page.find("/velmorin/#download"), std::string::npos);
  EXPECT_EQ(settings.timeout, milliseconds(5000));
  UpdateCheck initial = InitialUpdateCheck(settings);
  EXPECT_FALSE(initial.update_available);
  EXPECT_EQ(initial.current_version, "v3.1.0");
  EXPECT_EQ(initial.latest_version, "v3.1.0");
  EXPECT_EQ(initial.download_url, settings.download_page);
}

class UpdateServerTest : public ::testing::Test {
 protected:
  void Serve(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    server_.http().Get("/velmorin/version.json",
                       [this, handler](const httplib::Request& req, httplib::Response& res) {
                         {
                           std::lock_guard<std::mutex> lock(mutex_);
                           cache_control_ = req.get_header_value("Cache-Control");
                           pragma_ = req.get_header_value("Pragma");
                         }
                         handler(req, res);
                       });
    server_.Start();
    settings_.manifest_url = server_.url("/velmorin/version.json");
  }
  void TearDown() override {
    release_.Open();
    server_.Stop();
  }

  // HTTPS as the vendor host speaks it, where the build has such test
  // servers; what these cases check does not depend on TLS.
  LoopbackHttpServer server_{kTlsTestServers ? LoopbackHttpServer::Kind::kTls
                                             : LoopbackHttpServer::Kind::kPlain};
  UpdateCheckSettings settings_ = TestSettings();
  Gate release_;
  std::mutex mutex_;
  std::string cache_control_, pragma_;
};

TEST_F(UpdateServerTest, FetchesTheManifestWithNoCacheHeaders) {
  Serve([](const httplib::Request&, httplib::Response& res) {
    res.set_content("\xEF\xBB\xBF{\"version\":\"v3.2.0\",\"download_url\":\"https://d/new\"}",
                    "application/json");
  });
  UpdateCheck info = CheckForUpdates(settings_);
  EXPECT_TRUE(info.update_available);
  EXPECT_EQ(info.latest_version, "v3.2.0");
  EXPECT_EQ(info.download_url, "https://d/new");
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(cache_control_, "no-cache");
  EXPECT_EQ(pragma_, "no-cache");
}

TEST_F(UpdateServerTest, AnyStatusButOkGivesTheInitialRecord) {
  std::atomic<int> status{304};
  Serve([&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (status != 304) res.set_content(R"({"version":"9.0"})", "application/json");
  });
  for (int s : {304, 404, 500, 201}) {
    SCOPED_TRACE(s);
    status = s;
    UpdateCheck info = CheckForUpdates(settings_);
    EXPECT_FALSE(info.update_available);
    EXPECT_EQ(info.latest_version, "v3.1.0");
    EXPECT_EQ(info.download_url, settings_.download_page);
  }
}

// The time limit covers the body too: a body that stops short of its end
// ends the check at the limit with the initial record.
TEST_F(UpdateServerTest, ALateBodyRunsIntoTheTimeLimit) {
  Serve([this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/json",
                             [this](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) {
                                 release_.Wait(milliseconds(5000));
                                 return false;
                               }
                               return sink.write("{\"version\":\"9.0\"", 16);
                             });
  });
  settings_.timeout = milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  UpdateCheck info = CheckForUpdates(settings_);
  EXPECT_FALSE(info.update_available);
  EXPECT_EQ(info.latest_version, "v3.1.0");
  EXPECT_GE(Since(start), milliseconds(290));
  EXPECT_LT(Since(start), milliseconds(3000));
}

TEST_F(UpdateServerTest, AnOversizedManifestIsNotReadWhole) {
  Serve([](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset,
                                                            httplib::DataSink& sink) {
      std::string block = offset == 0 ? "{\"version\":\"9.0\",\"pad\":\"" : std::string(65536, 'x');
      return sink.write(block.data(), block.size());
    });
  });
  UpdateCheck info = CheckForUpdates(settings_);
  EXPECT_FALSE(info.update_available);
  EXPECT_EQ(info.latest_version, "v3.1.0");
}

TEST(UpdateCheckTest, NoServerGivesTheInitialRecord) {
  UpdateCheck info = CheckForUpdates(TestSettings());
  EXPECT_FALSE(info.update_available);
  EXPECT_EQ(info.download_url, TestSettings().download_page);
}

}  // namespace
}  // namespace velmorin

/*
 * Tests how the server base URL is normalized and resolved. NormalizeServerURL trims surrounding
 * whitespace and trailing slashes, then deletes every ':8080' anywhere in the string. getServerURL
 * takes, in order, a non-blank environment variable, a non-empty server.txt in the config folder,
 * and then ServerUrlCache; values from the first two never reach the cache. When all three are
 * empty it probes the https and then the http default, caches the outcome and answers later calls
 * from the cache. The cache must hand out whole strings while another thread stores.
 */
#include "net/server_url.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/executable_dir.h"
#include "tests/net/net_test_util.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_folder.h"

namespace velmorin {
namespace {

TEST(ServerUrlTest, NormalizeTrimsSlashesAndEveryPort8080) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://files.example:8080/ ", "https://files.example"},
      {"https://files.example///\n", "https://files.example"},
      {"https://h/a:8080b", "https://h/ab"},
      {"\thttp://h:8080/x:8080/", "http://h/x"},
      {"https://h/:8080", "https://h/"},  // slashes go first, then the port text
      {"h.example", "h.example"},         // no scheme is added
      {"\xEF\xBB\xBFhttps://h/", "\xEF\xBB\xBFhttps://h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeServerURL(c.in), c.out);
  }
}

// Pins ExecutableDir to the folder of the running test binary, whose name gains .exe on Windows.
TEST(ServerUrlTest, ExecutableDirIsTheFolderOfThisTest) {
  std::optional<std::string> dir = ExecutableDir();
  ASSERT_TRUE(dir.has_value());
#ifdef _WIN32
  const char* name = "net_test.exe";
#else
  const char* name = "net_test";
#endif
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(*dir) / name)) << *dir;
}

class ServerUrlResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // server.txt is looked up in this temporary folder, so each test starts without a file.
    settings_.config_dir = dir_;
    // Defaults nobody answers on: resolution must not get that far unless a
    // test wants it to.
    settings_.https_default = "https://127.0.0.1:1";
    settings_.http_default = "http://127.0.0.1:1";
  }

  void WriteServerFile(const std::string& content) {
    // Binary mode writes the content byte for byte, carriage returns included.
    std::ofstream(std::filesystem::path(dir_) / "server.txt", std::ios::binary) << content;
  }

  TempFolder tmp_{"velmorin_cfg_"};
  // Declared after tmp_ so the folder exists when its path is copied, since members initialize in
  // declaration order.
  const std::string dir_ = tmp_.path();
  ServerSettings settings_;
  ServerUrlCache cache_;
  ScopedEnv no_env_{kServerEnvVar, std::nullopt};
};

TEST_F(ServerUrlResolutionTest, EnvironmentThenFileThenCache) {
  cache_.Store("https://cached.example");
  EXPECT_EQ(getServerURL(settings_, cache_), "https://cached.example");  // no file yet

  WriteServerFile("");
  // An empty file counts as absent, and resolution falls through to the cache.
  EXPECT_EQ(getServerURL(settings_, cache_), "https://cached.example");  // empty file

  WriteServerFile("https://file.example///\n");
  EXPECT_EQ(getServerURL(settings_, cache_), "https://file.example");

  WriteServerFile("http://edited.example:8080");  // read anew every time
  // Rewriting the file changes the next result, so nothing read from the file is kept between
  // calls.
  EXPECT_EQ(getServerURL(settings_, cache_), "http://edited.example");

  {
    // A whitespace-only variable is treated as unset, and the file still wins.
    ScopedEnv blank(kServerEnvVar, " \t ");
    EXPECT_EQ(getServerURL(settings_, cache_), "http://edited.example");
  }
  {
    ScopedEnv env(kServerEnvVar, "https://env.example:8080/ ");
    // A non-blank variable overrides the file and is normalized the same way.
    EXPECT_EQ(getServerURL(settings_, cache_), "https://env.example");
  }
  // Configured values are not cached.
  EXPECT_EQ(cache_.Load(), "https://cached.example");

  // With no config folder there is no file to read, so the cache answers again.
  settings_.config_dir.clear();  // executable's folder unknown
  EXPECT_EQ(getServerURL(settings_, cache_), "https://cached.example");
}

TEST_F(ServerUrlResolutionTest, AFileWithAByteOrderMarkKeepsIt) {
  WriteServerFile("\xEF\xBB\xBFhttps://bom.example\r\n");
  // Normalization trims the trailing carriage return and newline but keeps the leading bytes.
  EXPECT_EQ(getServerURL(settings_, cache_), "\xEF\xBB\xBFhttps://bom.example");
}

// With nothing configured and an empty cache the defaults are probed: the
// https form first; only reachable statuses count; the result is cached.
TEST_F(ServerUrlResolutionTest, ProbesTheDefaultsOnceAndCachesTheOutcome) {
  VELMORIN_SKIP_WITHOUT_TLS_TEST_SERVER();
  struct Case {
    int https_status, http_status;
    bool expect_http;
  } cases[] = {{405, 200, false}, {404, 429, true}, {404, 500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.https_status) + "/" + std::to_string(c.http_status));
    std::atomic<int> https_hits{0}, http_hits{0};
    LoopbackHttpServer tls(LoopbackHttpServer::Kind::kTls);
    tls.http().Get("/upload", [&](const httplib::Request&, httplib::Response& res) {
      ++https_hits;
      res.status = c.https_status;
    });
    tls.Start();
    LoopbackHttpServer plain;
    plain.http().Get("/upload", [&](const httplib::Request&, httplib::Response& res) {
      ++http_hits;
      res.status = c.http_status;
    });
    plain.Start();
    settings_.https_default = tls.base_url();
    settings_.http_default = plain.base_url();
    settings_.ca_file = TestCertificate::Shared().ca_file();
    // A fresh cache for each case, so every probe run starts empty.
    ServerUrlCache cache;

    const std::string expected = c.expect_http ? plain.base_url() : tls.base_url();
    EXPECT_EQ(getServerURL(settings_, cache), expected);
    EXPECT_EQ(cache.Load(), expected);
    EXPECT_EQ(https_hits, 1);
    // A reachable https answer means the http default is never asked.
    EXPECT_EQ(http_hits, c.https_status == 405 ? 0 : 1);

    EXPECT_EQ(getServerURL(settings_, cache), expected);  // from the cache now
    // The second call adds no hits, which shows that it was answered from the cache.
    EXPECT_EQ(https_hits + http_hits, c.https_status == 405 ? 1 : 2);
  }
}

TEST(ServerUrlCacheTest, ConcurrentReadersSeeWholeValues) {
  ServerUrlCache cache;
  // The two values differ in length, so a partial copy shows up as neither a nor b.
  const std::string a(300, 'a'), b(500, 'b');
  cache.Store(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) cache.Store(i % 2 ? a : b);
    stop = true;
  });
  int torn = 0;
  // Reads race the writer until it finishes, and any mixed value counts as torn.
  while (!stop) {
    std::string seen = cache.Load();
    torn += seen != a && seen != b;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace velmorin

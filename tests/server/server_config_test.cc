/*
 * Tests turning command-line flags and environment variables into a ServerConfig. The tests also
 * cover the size, duration and Redis address parsers it uses, and the help text. Parse passes a
 * lookup that reads from a map, so each test controls the environment and gets nullptr for unset
 * variables. The cases check which source wins, how lists are split, how units scale, and which
 * combinations are refused.
 */
#include "server/app/server_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/shared/redis_client.h"

namespace velmorin::server {
namespace {

Result<ServerConfig> Parse(std::vector<std::string> args,
                           std::map<std::string, std::string> env = {}) {
  // The lookup gets nullptr for any variable that is not in `env`, as it would for an unset
  // variable.
  return ParseServerConfig(args, [env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ServerConfigTest, FlagsAndEnvironment) {
  // Flags accept both "--name value" and "--name=value". A repeated --block appends to the list,
  // and a comma list is split with spaces trimmed.
  auto config = Parse({"--data", "/srv/d", "--port=9000", "--max-size", "512MiB", "--ttl", "90m",
                       "--block", "10.0.0.1, ::1", "--block=10.0.0.2", "--upload-limit", "0"},
                      {{"VELMORIN_SERVER_PORT", "7000"},
                       {"VELMORIN_SERVER_QUOTA", "1G"},
                       {"VELMORIN_SERVER_BLOCK", "10.9.9.9"},
                       {"VELMORIN_SERVER_RATE_WINDOW", "10m"}});
  ASSERT_TRUE(config.ok()) << config.status().message();
  EXPECT_EQ(config->data_dir, "/srv/d");
  // The port flag of 9000 overrides VELMORIN_SERVER_PORT=7000. With --listen absent, the address
  // defaults to 127.0.0.1.
  EXPECT_EQ(config->port, 9000);  // the flag wins
  EXPECT_EQ(config->listen, "127.0.0.1");
  // Units are binary: 512MiB is 512 << 20 bytes, and the environment's "1G" is 1 << 30 bytes.
  EXPECT_EQ(config->max_size, int64_t{512} << 20);
  EXPECT_EQ(config->quota, int64_t{1} << 30);
  // 90m is 5400 seconds, and the "10m" window is 600 seconds.
  EXPECT_EQ(config->ttl_seconds, 90 * 60);
  EXPECT_EQ(config->rate_limits.window_seconds, 600);
  EXPECT_EQ(config->rate_limits.uploads, 0);
  EXPECT_EQ(config->blocked, (std::vector<std::string>{"10.0.0.1", "::1", "10.0.0.2"}));
  EXPECT_TRUE(Parse({"--help"})->help);
}

TEST(ServerConfigTest, BalancerListIsItsOwnList) {
  // A flag for one list leaves the other list's variable alone.
  auto config = Parse(
      {"--data", "/srv/d", "--proxy-from", "10.0.0.0/8,192.0.2.7"},
      {{"VELMORIN_SERVER_BLOCK", "10.9.9.9"}, {"VELMORIN_SERVER_PROXY_FROM", "172.16.0.0/12"}});
  ASSERT_TRUE(config.ok()) << config.status().message();
  // The --proxy-from flag replaces VELMORIN_SERVER_PROXY_FROM but leaves VELMORIN_SERVER_BLOCK in
  // force.
  EXPECT_EQ(config->proxy_from, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.7"}));
  EXPECT_EQ(config->blocked, (std::vector<std::string>{"10.9.9.9"}));
  config = Parse({"--data", "/srv/d"}, {{"VELMORIN_SERVER_PROXY_FROM", "::1, 10.0.0.0/8"}});
  ASSERT_TRUE(config.ok()) << config.status().message();
  EXPECT_EQ(config->proxy_from, (std::vector<std::string>{"::1", "10.0.0.0/8"}));
  // The entries are checked as networks while the config is parsed, so a /40 on an IPv4 address
  // fails here rather than at startup.
  EXPECT_FALSE(Parse({"--data", "/srv/d", "--proxy-from", "10.0.0.0/40"}).ok());
  EXPECT_NE(ServerHelpText().find("--proxy-from NET[,NET...]"), std::string::npos);
}

TEST(ServerConfigTest, RejectsBadSettings) {
  // Each entry must be refused, including a --tls-cert without a key, a value too large for 64
  // bits, a Redis port above 65535, an unclosed bracket, an empty host, and a zero claim lease
  // with Redis set.
  const std::vector<std::vector<std::string>> cases = {
      {},  // no data folder
      {"--data", "d", "--port", "70000"},
      {"--data", "d", "--max-size", "12XB"},
      {"--data", "d", "--ttl", "0"},
      {"--data", "d", "--ttl", "-5"},
      {"--data", "d", "--tls-cert", "c.pem"},  // key missing
      {"--data", "d", "--unknown", "1"},
      {"--data"},
      {"--data", "d", "stray"},
      {"--data", "d", "--threads", "0"},
      {"--data", "d", "--max-size", "99999999999999999999"},
      {"--data", "d", "--redis", "10.0.0.1:99999"},
      {"--data", "d", "--redis", "[::1"},
      {"--data", "d", "--redis", ":6379"},
      {"--data", "d", "--redis", "r", "--claim-lease", "0"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_FALSE(Parse(args).ok());
  }
}

TEST(ServerConfigTest, SharedStateSettings) {
  auto config = Parse({"--data", "d", "--claim-lease", "2m"},
                      {{"VELMORIN_SERVER_REDIS", "10.0.1.5:6380"},
                       {"VELMORIN_SERVER_REDIS_PASSWORD_FILE", "/etc/velmorin/redis-pass"}});
  ASSERT_TRUE(config.ok()) << config.status().message();
  EXPECT_EQ(config->redis, "10.0.1.5:6380");
  EXPECT_EQ(config->redis_password_file, "/etc/velmorin/redis-pass");
  EXPECT_EQ(config->redis_prefix, "velmorin:");
  // A lease of 2m becomes 120 seconds. The key prefix defaults to "velmorin:" when no flag or
  // variable sets it.
  EXPECT_EQ(config->claim_lease_seconds, 120);
  EXPECT_EQ(Parse({"--data", "d"})->redis, "");  // kept in the process by default

  struct Case {
    const char* text;
    const char* host;
    int port;
  };
  for (const Case& c :
       {Case{"redis.internal", "redis.internal", 6379}, Case{"10.0.1.5:6380", "10.0.1.5", 6380},
        Case{"[fd00::5]:7000", "fd00::5", 7000}, Case{"fd00::5", "fd00::5", 6379}}) {
    SCOPED_TRACE(c.text);
    Result<RedisOptions> options = ParseRedisAddress(c.text);
    ASSERT_TRUE(options.ok()) << options.status().message();
    EXPECT_EQ(options->host, c.host);
    EXPECT_EQ(options->port, c.port);
  }
}

TEST(ServerConfigTest, SizesAndDurations) {
  EXPECT_EQ(*ParseByteSize("10"), 10);
  // The single-letter suffixes are binary too: 64K is 64 × 1024 = 65536. Fractions and a suffix
  // with no number are refused.
  EXPECT_EQ(*ParseByteSize("64K"), 65536);
  EXPECT_EQ(*ParseByteSize("2GiB"), int64_t{2} << 30);
  EXPECT_EQ(*ParseByteSize("1T"), int64_t{1} << 40);
  EXPECT_FALSE(ParseByteSize("1.5G").ok());
  EXPECT_FALSE(ParseByteSize("G").ok());
  EXPECT_EQ(*ParseDuration("45"), 45);
  // A duration without a unit is in seconds. A space between the number and the unit is refused.
  EXPECT_EQ(*ParseDuration("24h"), 86400);
  EXPECT_EQ(*ParseDuration("7d"), 7 * 86400);
  EXPECT_FALSE(ParseDuration("5 m").ok());
}

// With an 8MiB part size, the memory limit must hold two parts: 16MiB passes, 15MiB is refused,
// and 0 removes the limit.
TEST(ServerConfigTest, MemoryForUploadBuffersHoldsTwoPartsOfOneUpload) {
  const std::map<std::string, std::string> keys = {{"VELMORIN_S3_ACCESS_KEY", "a"},
                                                   {"VELMORIN_S3_SECRET_KEY", "s"}};
  auto s3 = [&](const char* memory) {
    return Parse({"--store", "s3", "--s3-endpoint", "http://127.0.0.1:7480", "--s3-bucket", "b",
                  "--s3-part-size", "8MiB", "--max-memory", memory},
                 keys);
  };
  EXPECT_EQ(s3("16MiB")->max_memory, int64_t{16} << 20);
  EXPECT_EQ(s3("0")->max_memory, 0);  // no limit
  EXPECT_FALSE(s3("15MiB").ok());
  // Without the flag, the limit defaults to 1 << 30 bytes.
  EXPECT_EQ(Parse({"--data", "d"})->max_memory, int64_t{1} << 30);
}

TEST(ServerConfigTest, HelpNamesEveryFlagAndVariable) {
  std::string help = ServerHelpText();
  // Each flag and variable named here must appear in the help text.
  for (const char* name : {"--listen",
                           "--port",
                           "--data",
                           "--max-size",
                           "--quota",
                           "--ttl",
                           "--upload-limit",
                           "--download-limit",
                           "--miss-limit",
                           "--rate-window",
                           "--block",
                           "--tls-cert",
                           "--tls-key",
                           "--per-address-connections",
                           "--header-timeout",
                           "--idle-timeout",
                           "--upload-wait",
                           "--max-memory",
                           "--redis",
                           "--redis-password-file",
                           "--redis-prefix",
                           "--claim-lease",
                           "VELMORIN_SERVER_DATA",
                           "VELMORIN_SERVER_REDIS"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace velmorin::server

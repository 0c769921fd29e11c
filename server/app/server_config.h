// ServerConfig: every setting of velmorin-server, read from command-line
// flags and from environment variables (a flag wins over its variable).
// Thread-safety: plain values; parsing is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "server/shared/rate_limiter.h"

namespace velmorin::server {

struct ServerConfig {
  std::string listen = "127.0.0.1";
  int port = 8765;
  std::string data_dir;
  int64_t max_size = int64_t{2} << 30;  // bytes per container
  int64_t quota = int64_t{20} << 30;    // bytes for all stored transfers; 0: none
  int64_t ttl_seconds = 24 * 3600;
  // How long a resumable upload that was cut off is kept for its client.
  int64_t partial_ttl_seconds = 15 * 60;
  RateLimits rate_limits;
  std::vector<std::string> blocked;  // client addresses answered with 403
  // Load balancers (addresses or networks) whose connections start with the
  // client-address header; empty: every peer is the client.
  std::vector<std::string> proxy_from;
  std::string tls_cert;  // PEM file; with tls_key switches TLS on
  std::string tls_key;
  int max_connections = 512;
  int per_address_connections = 16;
  int64_t header_timeout_seconds = 10;
  int64_t idle_timeout_seconds = 60;
  // How long a download of a token not known (yet) waits for an upload of
  // it to begin before it is answered 404; 0: answered at once.
  int64_t upload_wait_seconds = 3;
  int threads = 4;
  // Memory for the buffers of uploads to an object store, for all uploads
  // at once; 0: no limit.
  int64_t max_memory = int64_t{1} << 30;
  int64_t shutdown_grace_seconds = 10;
  // Shared state for several instances on one store (claims, rate limits,
  // quota): a Redis address; empty: kept in this process.
  std::string redis;
  std::string redis_password_file;
  std::string redis_prefix = "velmorin:";
  int64_t claim_lease_seconds = 60;
  int64_t reconcile_interval_seconds = 3600;
  bool help = false;
  // Where transfers are kept: "disk" (under data_dir) or "s3" (an
  // S3-compatible object store shared by several instances).
  std::string store = "disk";
  std::string s3_endpoint;  // http(s)://host[:port]
  std::string s3_bucket;
  std::string s3_region = "us-east-1";
  int64_t s3_part_size = int64_t{8} << 20;
  // From the environment only, so that they do not show in process lists.
  std::string s3_access_key;
  std::string s3_secret_key;
};

// Looks up an environment variable; answers nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// Reads the environment first, then `args` (argv without the program name).
// Fails with a message that names the offending flag or variable.
Result<ServerConfig> ParseServerConfig(const std::vector<std::string>& args, const EnvLookup& env);

// The text that --help prints.
std::string ServerHelpText();

// "10", "64KiB", "512M", "2GiB" -> bytes (K, M, G, T are powers of 1024).
Result<int64_t> ParseByteSize(const std::string& text);
// "90", "90s", "5m", "24h", "7d" -> seconds.
Result<int64_t> ParseDuration(const std::string& text);

}  // namespace velmorin::server

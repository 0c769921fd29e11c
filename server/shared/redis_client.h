// RedisClient: commands to one Redis server over a small pool of
// connections, for the state that several server instances share (claims,
// rate-limit windows, the storage quota).
//
// A connection that fails or answers with an error is dropped and a new one
// is made for the next command, so the client recovers by itself once Redis
// is back or another node has become the primary. Every
// connect and command is bounded by `timeout`.
// Errors: UnavailableError when Redis cannot be reached, does not answer in
// time or answers that it is loading, busy or read-only for now;
// InternalError when it answers a command with any other error.
// Thread-safety: Command may be called from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"

struct redisContext;

namespace velmorin::server {

struct RedisOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string password;  // empty: no AUTH
  std::chrono::milliseconds timeout{1000};
  size_t max_idle_connections = 8;
};

// "HOST:PORT", "HOST" (port 6379) or "[IPv6]:PORT".
Result<RedisOptions> ParseRedisAddress(const std::string& text);

// One reply, as RESP2 knows them.
struct RedisReply {
  enum class Type { kNil, kInteger, kString, kStatus, kArray };
  Type type = Type::kNil;
  int64_t integer = 0;
  std::string text;  // kString and kStatus
  std::vector<RedisReply> elements;
};

class RedisClient {
 public:
  explicit RedisClient(RedisOptions options) : options_(std::move(options)) {}
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command given as its words (binary-safe).
  Result<RedisReply> Command(const std::vector<std::string>& words);

  // Runs a Lua script with EVAL: `keys` then `args`.
  Result<RedisReply> Eval(const std::string& script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args);

 private:
  struct Free {
    void operator()(redisContext* context) const;
  };
  using Connection = std::unique_ptr<redisContext, Free>;

  Result<Connection> Connect();
  Connection TakeIdle();
  void GiveBack(Connection connection);

  const RedisOptions options_;
  std::mutex mutex_;
  std::vector<Connection> idle_;  // guarded by mutex_
};

}  // namespace velmorin::server

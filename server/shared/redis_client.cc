/*
 * Implements RedisClient on hiredis. Command takes the most recently pooled idle connection or
 * opens a new one (connect time-out, per-command time-out, then optional AUTH), sends the words
 * with their lengths, and converts the hiredis reply into a RedisReply. The connection goes back
 * to the mutex-guarded pool only when the reply holds no error. Eval only builds the EVAL words
 * and goes through Command. Connections are unique_ptrs with the Free deleter, so any connection
 * that is not put back is closed when it goes out of scope.
 */
#include "server/shared/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace velmorin::server {

namespace {

// Splits milliseconds into seconds and microseconds; for example 1500 ms becomes tv_sec 1 and
// tv_usec 500000.
struct timeval ToTimeval(std::chrono::milliseconds timeout) {
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return tv;
}

// Deleter for unique_ptr, so a reply is freed on every return path, early error returns included.
struct FreeReply {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

// Copies a hiredis reply; an error reply becomes an InternalError.
Result<RedisReply> Convert(const redisReply& reply) {
  RedisReply out;
  // Each case copies the data with its length, so binary strings holding NUL bytes survive;
  // nothing refers to hiredis memory after the reply is freed.
  switch (reply.type) {
    case REDIS_REPLY_ERROR: {
      std::string text(reply.str, reply.len);
      // Answers of a Redis that is starting, failing over or busy.
      for (const char* passing : {"LOADING", "BUSY", "MASTERDOWN", "TRYAGAIN", "READONLY"}) {
        // rfind at position 0 is a prefix test, so "READONLY You can't write..." becomes
        // UnavailableError, which callers can treat as passing, while every other error text
        // becomes InternalError.
        if (text.rfind(passing, 0) == 0) return UnavailableError("redis: " + text);
      }
      return InternalError("redis: " + text);
    }
    // A nil reply is the default RedisReply, whose type is kNil.
    case REDIS_REPLY_NIL:
      return out;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = reply.integer;
      return out;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
      out.type =
          reply.type == REDIS_REPLY_STRING ? RedisReply::Type::kString : RedisReply::Type::kStatus;
      out.text.assign(reply.str, reply.len);
      return out;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      for (size_t i = 0; i < reply.elements; ++i) {
        // Recursive; one element that is an error reply, for example inside a script's returned
        // table, fails the whole conversion with that element's error.
        ASSIGN_OR_RETURN(RedisReply element, Convert(*reply.element[i]));
        out.elements.push_back(std::move(element));
      }
      return out;
    default:
      return InternalError("redis: unexpected reply type");
  }
}

// True when `reply` is an error or holds one (in a script's array).
bool HasErrorReply(const redisReply& reply) {
  // Also recursive, so an error nested at any depth of arrays counts.
  if (reply.type == REDIS_REPLY_ERROR) return true;
  if (reply.type != REDIS_REPLY_ARRAY) return false;
  for (size_t i = 0; i < reply.elements; ++i) {
    if (HasErrorReply(*reply.element[i])) return true;
  }
  return false;
}

}  // namespace

// Examples: "[::1]:6380" gives host "::1" and port 6380; "[::1]" and "redis:" keep the default
// port; "::1" has more than one colon, so the whole text becomes the host; "[::1]x" is rejected.
Result<RedisOptions> ParseRedisAddress(const std::string& text) {
  RedisOptions options;
  std::string host = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return InvalidArgumentError("bad address '" + text + "'");
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return InvalidArgumentError("bad address '" + text + "'");
      port = text.substr(close + 2);
    }
  } else if (size_t colon = text.rfind(':');
             colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return InvalidArgumentError("no host in '" + text + "'");
  options.host = host;
  if (!port.empty()) {
    // At most five digits means stoi cannot overflow or throw; "99999" passes this check but fails
    // the range check below, and so does "0".
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      return InvalidArgumentError("bad port in '" + text + "'");
    }
    options.port = std::stoi(port);
    if (options.port < 1 || options.port > 65535) {
      return InvalidArgumentError("bad port in '" + text + "'");
    }
  }
  return options;
}

void RedisClient::Free::operator()(redisContext* context) const { redisFree(context); }

RedisClient::~RedisClient() = default;

// The context is owned from the first line, so every failing return below frees it.
Result<RedisClient::Connection> RedisClient::Connect() {
  Connection connection(
      redisConnectWithTimeout(options_.host.c_str(), options_.port, ToTimeval(options_.timeout)));
  if (!connection) return UnavailableError("redis: out of memory");
  if (connection->err != 0) {
    return UnavailableError("redis " + options_.host + ":" + std::to_string(options_.port) + ": " +
                            connection->errstr);
  }
  if (redisSetTimeout(connection.get(), ToTimeval(options_.timeout)) != REDIS_OK) {
    return UnavailableError("redis: cannot set the time-out");
  }
  if (!options_.password.empty()) {
    // The password is sent as a length-counted argument, so it needs no quoting and may contain
    // any bytes.
    const char* argv[] = {"AUTH", options_.password.data()};
    const size_t lengths[] = {4, options_.password.size()};
    std::unique_ptr<redisReply, FreeReply> reply(
        static_cast<redisReply*>(redisCommandArgv(connection.get(), 2, argv, lengths)));
    // A null reply means an I/O or protocol failure; hiredis puts its description in errstr.
    if (!reply) return UnavailableError(std::string("redis: ") + connection->errstr);
    // The reply's text is Redis's own; it never repeats the password.
    if (reply->type == REDIS_REPLY_ERROR) {
      return UnavailableError("redis refused the password: " + std::string(reply->str, reply->len));
    }
  }
  return connection;
}

RedisClient::Connection RedisClient::TakeIdle() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return nullptr;
  Connection connection = std::move(idle_.back());
  idle_.pop_back();
  return connection;
}

void RedisClient::GiveBack(Connection connection) {
  std::lock_guard lock(mutex_);
  // Once the pool holds max_idle_connections, the connection is not kept and is closed when this
  // function returns.
  if (idle_.size() < options_.max_idle_connections) idle_.push_back(std::move(connection));
}

Result<RedisReply> RedisClient::Command(const std::vector<std::string>& words) {
  // argv points into the strings of `words`, which the caller keeps alive for the whole call.
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& word : words) {
    argv.push_back(word.data());
    lengths.push_back(word.size());
  }
  // An idle connection may have been closed by a restarted Redis: a command
  // that finds one closed is sent once more on a new connection. One that
  // timed out is not repeated, as Redis may have run it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The second attempt always opens a fresh connection.
    Connection connection = attempt == 0 ? TakeIdle() : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) {
      ASSIGN_OR_RETURN(connection, Connect());
    }
    std::unique_ptr<redisReply, FreeReply> reply(static_cast<redisReply*>(redisCommandArgv(
        connection.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
    if (!reply) {
      // With a socket time-out set, hiredis reports a timed-out read as REDIS_ERR_IO with errno
      // EAGAIN or EWOULDBLOCK.
      const bool timed_out =
          connection->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK);
      // Only a reused connection that failed for another reason is retried. A fresh connection's
      // failure is returned at once, so at most two connections are tried per command.
      if (reused && !timed_out) continue;
      return UnavailableError(std::string("redis: ") +
                              (timed_out ? "no answer in time" : connection->errstr));
    }
    Result<RedisReply> converted = Convert(*reply);
    // A connection that answered with an error is not used again: after a
    // failover it may be pinned to a node that is no longer the primary
    // (READONLY), and a new connection reaches the current one.
    if (!HasErrorReply(*reply)) GiveBack(std::move(connection));
    return converted;
  }
  return UnavailableError("redis: no answer");
}

Result<RedisReply> RedisClient::Eval(const std::string& script,
                                     const std::vector<std::string>& keys,
                                     const std::vector<std::string>& args) {
  // For example keys {"a"} and args {"x", "y"} become EVAL <script> 1 a x y.
  std::vector<std::string> words = {"EVAL", script, std::to_string(keys.size())};
  words.insert(words.end(), keys.begin(), keys.end());
  words.insert(words.end(), args.begin(), args.end());
  return Command(words);
}

}  // namespace velmorin::server

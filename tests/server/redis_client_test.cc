// RedisClient and RedisClaims against a small RESP server on loopback:
// one that plays a Redis whose first connection is pinned to a demoted
// primary (every command on it is answered READONLY, while new connections
// reach the new primary), and one that records the claims' scripts.
#include "server/shared/redis_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file_stream.h"
#include "server/shared/redis_claims.h"

namespace velmorin::server {
namespace {

class FakeRedis {
 public:
  // Answers the command `words` that arrived on connection number
  // `connection` (0 for the first) with a whole RESP reply.
  using Handler = std::function<std::string(int connection, const std::vector<std::string>& words)>;

  // Connections with an index below `readonly_connections` answer every
  // command with `error`; the others answer +OK.
  FakeRedis(int readonly_connections, std::string error)
      : FakeRedis([readonly_connections, error](int connection, const std::vector<std::string>&) {
          return connection < readonly_connections ? "-" + error + "\r\n" : "+OK\r\n";
        }) {}

  explicit FakeRedis(Handler handler) : handler_(std::move(handler)) {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_.get(), 16), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~FakeRedis() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& fd : connections_) ::shutdown(fd, SHUT_RDWR);
    for (auto& thread : serving_) thread.join();
    for (auto& fd : connections_) ::close(fd);
  }

  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void Accept() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int index = accepted_.fetch_add(1);
      connections_.push_back(fd);
      serving_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  // Answers one reply per command.
  void Serve(int fd, int index) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      std::vector<std::string> words;
      while (TakeCommand(pending, words)) {
        const std::string reply = handler_(index, words);
        if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
      }
    }
  }

  // Takes one whole command (an array of bulk strings) from the front of
  // `pending` into `words`, if there is one.
  static bool TakeCommand(std::string& pending, std::vector<std::string>& words) {
    words.clear();
    if (pending.empty() || pending[0] != '*') return false;
    size_t at = pending.find("\r\n");
    if (at == std::string::npos) return false;
    const int count = std::stoi(pending.substr(1, at - 1));
    at += 2;
    for (int i = 0; i < count; ++i) {
      size_t end = pending.find("\r\n", at);
      if (end == std::string::npos) return false;
      const size_t length = std::stoul(pending.substr(at + 1, end - at - 1));
      if (end + 2 + length + 2 > pending.size()) return false;
      words.push_back(pending.substr(end + 2, length));
      at = end + 2 + length + 2;
    }
    pending.erase(0, at);
    return true;
  }

  const Handler handler_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<int> connections_;  // touched by the acceptor, then the destructor
  std::vector<std::thread> serving_;
  std::thread acceptor_;
};

RedisOptions OptionsFor(const FakeRedis& redis) {
  RedisOptions options;
  options.port = redis.port();
  options.timeout = std::chrono::milliseconds(2000);
  return options;
}

TEST(RedisClientTest, ConnectionThatAnsweredAnErrorIsNotReused) {
  struct Case {
    const char* error;
    StatusCode code;
  };
  const Case cases[] = {
      {"READONLY You can't write against a read only replica.", StatusCode::kUnavailable},
      {"ERR unknown command", StatusCode::kInternal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeRedis redis(/*readonly_connections=*/1, c.error);
    RedisClient client(OptionsFor(redis));
    Result<RedisReply> first = client.Command({"SET", "k", "v"});
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.status().code(), c.code);
    EXPECT_NE(first.status().message().find(c.error), std::string::npos);
    // The next command goes over a new connection, to the new primary.
    Result<RedisReply> second = client.Command({"SET", "k", "v"});
    ASSERT_TRUE(second.ok()) << second.status().message();
    EXPECT_EQ(second->text, "OK");
    EXPECT_EQ(redis.accepted(), 2);
  }
}

TEST(RedisClientTest, HealthyConnectionIsReused) {
  FakeRedis redis(/*readonly_connections=*/0, "");
  RedisClient client(OptionsFor(redis));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Command({"PING"}).ok());
  EXPECT_EQ(redis.accepted(), 1);
}

TEST(RedisClaimsTest, RenewalsOfAllClaimsGoInOneRoundTrip) {
  // Every script call, by its key count: claims and releases name two keys
  // and one, the renewals as many as there are claims.
  std::mutex mutex;
  std::vector<int> renewal_keys;
  int acquired = 0;
  FakeRedis redis([&](int, const std::vector<std::string>& words) -> std::string {
    std::lock_guard lock(mutex);
    if (words[0] == "SET") {
      ++acquired;
      return "+OK\r\n";
    }
    if (words.size() < 3 || words[0] != "EVAL") return "-ERR unexpected\r\n";
    if (words[1].find("'SET'") != std::string::npos) {
      ++acquired;
      return ":1\r\n";
    }
    if (words[1].find("PEXPIRE") != std::string::npos) {
      renewal_keys.push_back(std::stoi(words[2]));
      return "*0\r\n";  // all still held
    }
    return ":1\r\n";
  });
  RedisClient client(OptionsFor(redis));
  {
    RedisClaims claims(client, "p:", "holder", std::chrono::milliseconds(3000));
    std::vector<std::unique_ptr<ClaimLease>> leases;
    for (int i = 0; i < 20; ++i) {
      Result<std::unique_ptr<ClaimLease>> lease =
          claims.Acquire(std::string(63, 'a') + "bcdefghijklmnopqrst"[i]);
      ASSERT_TRUE(lease.ok()) << lease.status().message();
      leases.push_back(std::move(lease).value());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (renewal_keys.size() >= 2) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no renewals";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(acquired, 20);
  for (int keys : renewal_keys) EXPECT_EQ(keys, 20);
}

}  // namespace
}  // namespace velmorin::server

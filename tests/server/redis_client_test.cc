// RedisClient against a small RESP server on loopback that plays a Redis
// whose first connection is pinned to a demoted primary: every command on
// it is answered READONLY, while new connections reach the new primary.
#include "server/redis_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/file_stream.h"

namespace velmorin::server {
namespace {

class FakeRedis {
 public:
  // Connections with an index below `readonly_connections` answer every
  // command with `error`; the others answer +OK.
  FakeRedis(int readonly_connections, std::string error)
      : readonly_connections_(readonly_connections), error_(std::move(error)) {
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
      serving_.emplace_back([this, fd, index] { Serve(fd, index < readonly_connections_); });
    }
  }

  // Answers one reply per command; a command is an array of bulk strings,
  // whose lines this counts without reading them further.
  void Serve(int fd, bool readonly) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      while (CompleteCommand(pending)) {
        const std::string reply = readonly ? "-" + error_ + "\r\n" : "+OK\r\n";
        if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
      }
    }
  }

  // Removes one whole command from the front of `pending`, if there is one.
  static bool CompleteCommand(std::string& pending) {
    if (pending.empty() || pending[0] != '*') return false;
    size_t at = pending.find("\r\n");
    if (at == std::string::npos) return false;
    const int words = std::stoi(pending.substr(1, at - 1));
    at += 2;
    for (int i = 0; i < words; ++i) {
      size_t end = pending.find("\r\n", at);
      if (end == std::string::npos) return false;
      const size_t length = std::stoul(pending.substr(at + 1, end - at - 1));
      at = end + 2 + length + 2;
      if (at > pending.size()) return false;
    }
    pending.erase(0, at);
    return true;
  }

  const int readonly_connections_;
  const std::string error_;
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

}  // namespace
}  // namespace velmorin::server

// A server may answer a request while its body is still being sent (an
// upload refused as too large) and close the connection after that. The
// client reports that answer, not a failed connection, and stops sending
// the body.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "net/http_client.h"
#include "tests/net/net_test_util.h"
#include "tests/support/test_socket.h"

namespace velmorin {
namespace {

constexpr char kAnswer[] =
    "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\n\r\nUpload too large\n";
constexpr char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Accepts one connection on 127.0.0.1, reads `before` bytes of the request
// (with `whole`: the request up to the end of its chunked body), writes
// `answer`, reads up to `after` more bytes and closes the connection (with
// unread bytes in its buffer, which resets it).
class EarlyAnswerServer {
 public:
  EarlyAnswerServer(size_t before, size_t after, std::string answer = kAnswer, bool whole = false)
      : answer_(std::move(answer)), whole_(whole) {
    listen_ = ListenLoopback(1, &port_);
    if (listen_ == kNoSocket) {
      ADD_FAILURE() << "cannot listen: " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this, before, after] { Serve(before, after); });
  }
  ~EarlyAnswerServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    CloseSocket(listen_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }
  // Request bytes read in all; valid once the client is done.
  size_t received() const { return received_; }

 private:
  void Serve(size_t before, size_t after) {
    TestSocket conn = kNoSocket;
    while (conn == kNoSocket && !stop_) {
      conn = AcceptWithin(listen_, std::chrono::milliseconds(20));
    }
    if (conn == kNoSocket) return;
    char buf[65536];
    auto read_up_to = [&](size_t limit) {
      size_t got = 0;
      while (got < limit) {
        std::ptrdiff_t n = ReadSome(conn, buf, std::min(sizeof buf, limit - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      received_ += got;
    };
    if (whole_) {
      std::string tail;  // the last bytes read, to find the last chunk
      while (tail.find("\r\n0\r\n\r\n") == std::string::npos) {
        std::ptrdiff_t n = ReadSome(conn, buf, sizeof buf);
        if (n <= 0) break;
        received_ += static_cast<size_t>(n);
        tail.append(buf, static_cast<size_t>(n));
        if (tail.size() > 16) tail.erase(0, tail.size() - 16);
      }
    } else {
      read_up_to(before);
    }
    (void)WriteSome(conn, answer_.data(), answer_.size());
    read_up_to(after);
    CloseSocket(conn);
  }

  std::string answer_;
  bool whole_;
  TestSocket listen_ = kNoSocket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::atomic<size_t> received_{0};
};

// The server drains part of the body after its answer before it closes (a
// server that resets the connection right after answering races the
// client's next send, which no client wins every time).
TEST(EarlyAnswerTest, AnAnswerWhileTheBodyIsSentIsReportedAndEndsTheBody) {
  EarlyAnswerServer server(256 << 10, 4 << 20);
  PatternSource body(20 << 20);
  HttpRequest request;
  request.method = "POST";
  request.url = server.url();
  request.headers = {{"Content-Type", "multipart/form-data; boundary=x"}};
  request.body = &body;
  auto response = HttpClient().Send(request);
  ASSERT_TRUE(response.ok()) << response.status().ToString();
  EXPECT_EQ((*response)->status(), 413);
  EXPECT_LT(body.produced(), 20 << 20);  // the body was not sent to its end
  EXPECT_FALSE((*response)->request_body_sent());
}

// A 200 is an answer to the whole request only when the whole body went out
// before it: not when it comes after the head or in the middle of the body.
TEST(EarlyAnswerTest, AnOkBeforeTheEndOfTheBodyIsToldApart) {
  struct Case {
    const char* what;
    size_t before;  // request bytes read before the answer
    int64_t body;   // body size
    bool whole;     // the server reads the whole request first
  } cases[] = {
      {"after the head", 1, 20 << 20, false},
      {"in the middle of the body", 256 << 10, 20 << 20, false},
      {"after the whole body", 0, 300 << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EarlyAnswerServer server(c.before, c.whole ? 0 : 4 << 20, kOk, c.whole);
    PatternSource body(c.body);
    HttpRequest request;
    request.method = "POST";
    request.url = server.url();
    request.body = &body;
    auto response = HttpClient().Send(request);
    ASSERT_TRUE(response.ok()) << response.status().ToString();
    EXPECT_EQ((*response)->status(), 200);
    EXPECT_EQ((*response)->request_body_sent(), c.whole);
  }
  // No body: nothing to wait for.
  EarlyAnswerServer server(1, 0, kOk);
  HttpRequest request;
  request.url = server.url();
  auto response = HttpClient().Send(request);
  ASSERT_TRUE(response.ok()) << response.status().ToString();
  EXPECT_TRUE((*response)->request_body_sent());
}

}  // namespace
}  // namespace velmorin

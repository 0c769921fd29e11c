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

#include "net/http_client.h"
#include "tests/net/net_test_util.h"
#include "tests/support/test_socket.h"

namespace velmorin {
namespace {

constexpr char kAnswer[] =
    "HTTP/1.1 413 Content Too Large\r\nConnection: close\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 17\r\n\r\nUpload too large\n";

// Accepts one connection on 127.0.0.1, reads `before` bytes of the request,
// writes kAnswer, reads up to `after` more bytes and closes the connection
// (with unread bytes in its buffer, which resets it).
class EarlyAnswerServer {
 public:
  EarlyAnswerServer(size_t before, size_t after) {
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
    read_up_to(before);
    (void)WriteSome(conn, kAnswer, sizeof kAnswer - 1);
    read_up_to(after);
    CloseSocket(conn);
  }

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
}

}  // namespace
}  // namespace velmorin

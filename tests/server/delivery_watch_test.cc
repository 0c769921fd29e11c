/*
 * Checks that a delivery watch reports, once per socket, whether everything written has been read
 * by the peer. It reports acknowledged when the receiver has drained the data, failed on a reset,
 * timed out when the peer stays silent past the watch's limit, and stopped once Stop has run. Each
 * test queues more than the receiver's small buffer holds on a loopback socket. It then hands the
 * watch a duplicate of the sending descriptor and waits on a future that the callback fulfils.
 */
#include "server/http/delivery_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace velmorin::server {
namespace {

using Outcome = DeliveryWatch::Outcome;

// A connected pair of TCP sockets on 127.0.0.1; the receiving side has a
// small buffer, so that most of a large write stays unacknowledged until
// it is read.
struct TcpPair {
  UniqueFd sender;
  UniqueFd receiver;
};

TcpPair Connect() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  // The address was bound with port zero, so getsockname fetches the port the kernel chose before
  // connecting to it.
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<struct sockaddr*>(&addr), &size), 0);
  TcpPair pair;
  pair.receiver = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Set before connect, so it is in force for the connection's whole life.
  int small = 4096;
  ::setsockopt(pair.receiver.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  EXPECT_EQ(::connect(pair.receiver.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr),
            0);
  pair.sender = UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return pair;
}

// Writes `n` bytes without blocking; answers how many went out.
size_t WriteSome(int fd, size_t n) {
  std::string data(n, 'x');
  // With MSG_DONTWAIT a full socket buffer gives a short count instead of blocking. MSG_NOSIGNAL
  // turns a closed peer into an error instead of SIGPIPE. An error counts as zero bytes sent.
  ssize_t written = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return written > 0 ? static_cast<size_t>(written) : 0;
}

// Watches a dup of `fd`; the future holds the outcome.
std::future<Outcome> WatchDup(DeliveryWatch& watch, int fd) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> outcome = promise->get_future();
  // The watch takes ownership of the descriptor it gets, so the dup keeps the test's own sender
  // open for later watches on the same socket.
  watch.Watch(UniqueFd(::dup(fd)), [promise](Outcome o) { promise->set_value(o); });
  return outcome;
}

constexpr auto kWait = std::chrono::seconds(5);

TEST(DeliveryWatchTest, AcknowledgedOnlyOnceThePeerHasReadEverything) {
  DeliveryWatch watch(std::chrono::seconds(30));
  TcpPair pair = Connect();
  const size_t sent = WriteSome(pair.sender.get(), 256 * 1024);
  // Well over 64 KiB must be queued, so that unread bytes are still outstanding when the watch
  // starts.
  ASSERT_GT(sent, 64u * 1024);
  std::future<Outcome> outcome = WatchDup(watch, pair.sender.get());
  // Still unanswered after 50 ms, because nothing has been read yet.
  EXPECT_EQ(outcome.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  char buf[65536];
  size_t read = 0;
  while (read < sent) {
    ssize_t n = ::read(pair.receiver.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    read += static_cast<size_t>(n);
  }
  ASSERT_EQ(outcome.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(outcome.get(), Outcome::kAcknowledged);

  // Nothing left unacknowledged: answered at once.
  EXPECT_EQ(WatchDup(watch, pair.sender.get()).get(), Outcome::kAcknowledged);
}

TEST(DeliveryWatchTest, AResetFailsAndSilenceTimesOut) {
  DeliveryWatch watch(std::chrono::milliseconds(300));
  TcpPair reset = Connect();
  ASSERT_GT(WriteSome(reset.sender.get(), 256 * 1024), 64u * 1024);
  std::future<Outcome> failed = WatchDup(watch, reset.sender.get());
  // Linger on with a zero timeout makes the close below send a reset instead of an orderly
  // shutdown, while the sent data is still unread.
  struct linger abort_close = {1, 0};
  ::setsockopt(reset.receiver.get(), SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
  (void)reset.receiver.reset();
  ASSERT_EQ(failed.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(failed.get(), Outcome::kFailed);

  TcpPair silent = Connect();
  ASSERT_GT(WriteSome(silent.sender.get(), 256 * 1024), 64u * 1024);
  // This receiver never reads, so the 300 ms limit the watch was built with runs out well inside
  // kWait.
  std::future<Outcome> timed_out = WatchDup(watch, silent.sender.get());
  ASSERT_EQ(timed_out.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(timed_out.get(), Outcome::kTimedOut);
}

TEST(DeliveryWatchTest, StopEndsWaitsAndLaterWatches) {
  DeliveryWatch watch(std::chrono::seconds(30));
  TcpPair pair = Connect();
  ASSERT_GT(WriteSome(pair.sender.get(), 256 * 1024), 64u * 1024);
  std::future<Outcome> waiting = WatchDup(watch, pair.sender.get());
  watch.Stop();
  ASSERT_EQ(waiting.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Outcome::kStopped);
  EXPECT_EQ(WatchDup(watch, pair.sender.get()).get(), Outcome::kStopped);
}

}  // namespace
}  // namespace velmorin::server

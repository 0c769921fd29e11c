/*
 * Implements the test socket calls with POSIX sockets. Each socket is created with SOCK_CLOEXEC.
 * Listeners bind port 0 and read back the port the kernel chose. Waits use poll with a millisecond
 * limit. Connects are non-blocking so a test can watch a handshake that is still pending. A reset
 * is mapped to end of stream, and sends pass MSG_NOSIGNAL so a closed peer yields an error instead
 * of SIGPIPE.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/support/test_socket.h"

namespace velmorin {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// poll takes an int timeout, and a negative value makes it wait without limit.
int Ms(std::chrono::milliseconds limit) { return static_cast<int>(limit.count()); }

}  // namespace

TestSocket ListenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  // Port 0 asks the kernel for an ephemeral port, and getsockname below reads back the one it
  // chose.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

TestSocket AcceptWithin(TestSocket listener, std::chrono::milliseconds limit) {
  pollfd p{static_cast<int>(listener), POLLIN, 0};
  // A result of 0 means timeout and a negative result means error. Both return kNoSocket before
  // accept runs, so accept never blocks.
  if (::poll(&p, 1, Ms(limit)) <= 0) return kNoSocket;
  int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

TestSocket StartConnect(int port) {
  // SOCK_NONBLOCK makes connect return at once. An immediate failure shows up later through
  // SO_ERROR in ConnectedWithin.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in addr = Loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // EINPROGRESS expected
  return fd;
}

bool ConnectedWithin(TestSocket s, std::chrono::milliseconds limit) {
  pollfd p{static_cast<int>(s), POLLOUT, 0};
  // The socket becomes writable once the connect has finished, whether it succeeded or failed, and
  // SO_ERROR tells which.
  if (::poll(&p, 1, Ms(limit)) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

std::ptrdiff_t ReadSome(TestSocket s, char* buf, std::size_t size) {
  ssize_t n = ::read(static_cast<int>(s), buf, size);
  // Other errors stay negative, including EAGAIN or EWOULDBLOCK when an SO_RCVTIMEO limit expires.
  return n < 0 && errno == ECONNRESET ? 0 : n;
}

std::ptrdiff_t WriteSome(TestSocket s, const char* buf, std::size_t size) {
  return ::send(static_cast<int>(s), buf, size, MSG_NOSIGNAL);
}

void SetReadTimeout(TestSocket s, std::chrono::milliseconds limit) {
  timeval tv{};
  // For example, 1500 ms gives tv_sec 1 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// This does not release the descriptor, so CloseSocket is still needed afterwards.
void ShutdownSocket(TestSocket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

void CloseSocket(TestSocket s) {
  // kNoSocket is ignored, so a failed result can be passed in without a check.
  if (s != kNoSocket) ::close(static_cast<int>(s));
}

}  // namespace velmorin

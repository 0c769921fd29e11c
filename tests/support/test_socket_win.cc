/*
 * Implements the test socket calls with Winsock. ListenLoopback and StartConnect start Winsock
 * once before creating a socket. SOCKET handles are converted to and from TestSocket, and
 * INVALID_SOCKET becomes kNoSocket. Waits use WSAPoll. The connect is made non-blocking through
 * ioctlsocket. Buffer sizes are capped to fit the int lengths that recv and send take.
 * WSAECONNRESET is reported as end of stream, matching the POSIX version.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "tests/support/test_socket.h"

namespace velmorin {

namespace {

// Winsock must be started once per process before any socket call.
void StartWinsock() {
  // Initializing a function-local static runs WSAStartup once, requesting Winsock 2.2, even if
  // several threads make the first call together.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  return addr;
}

SOCKET Native(TestSocket s) { return static_cast<SOCKET>(s); }

// The check runs before the cast, so an invalid handle always comes out as kNoSocket.
TestSocket Wrap(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<TestSocket>(s); }

INT Ms(std::chrono::milliseconds limit) { return static_cast<INT>(limit.count()); }

// For example, a size of 3 GiB becomes 1 << 30, so one call moves at most 1 GiB and callers loop
// for the rest.
int Clamp(std::size_t size) { return size > 1 << 30 ? 1 << 30 : static_cast<int>(size); }

}  // namespace

TestSocket ListenLoopback(int backlog, int* port) {
  // Winsock is started only here and in StartConnect, because every other call takes a socket that
  // came from these two functions or from accept on such a listener.
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr = Loopback(0);
  // Winsock's getsockname takes an int length rather than a socklen_t.
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return Wrap(s);
}

TestSocket AcceptWithin(TestSocket listener, std::chrono::milliseconds limit) {
  WSAPOLLFD p{Native(listener), POLLRDNORM, 0};
  // As on POSIX, accept runs only after WSAPoll reports a pending connection, so it doesn't block.
  if (::WSAPoll(&p, 1, Ms(limit)) <= 0) return kNoSocket;
  return Wrap(::accept(Native(listener), nullptr, nullptr));
}

TestSocket StartConnect(int port) {
  StartWinsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  sockaddr_in addr = Loopback(port);
  ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // WSAEWOULDBLOCK expected
  return Wrap(s);
}

bool ConnectedWithin(TestSocket s, std::chrono::milliseconds limit) {
  WSAPOLLFD p{Native(s), POLLWRNORM, 0};
  if (::WSAPoll(&p, 1, Ms(limit)) <= 0) return false;
  int err = 0;
  int len = sizeof err;
  ::getsockopt(Native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  // POLLWRNORM must also be set, so a wake-up caused only by an error or a hang-up counts as not
  // connected.
  return err == 0 && (p.revents & POLLWRNORM) != 0;
}

std::ptrdiff_t ReadSome(TestSocket s, char* buf, std::size_t size) {
  int n = ::recv(Native(s), buf, Clamp(size), 0);
  // A timed-out read gives WSAETIMEDOUT, which stays negative.
  return n < 0 && ::WSAGetLastError() == WSAECONNRESET ? 0 : n;
}

std::ptrdiff_t WriteSome(TestSocket s, const char* buf, std::size_t size) {
  return ::send(Native(s), buf, Clamp(size), 0);
}

void SetReadTimeout(TestSocket s, std::chrono::milliseconds limit) {
  // On Windows, SO_RCVTIMEO takes a DWORD of milliseconds instead of a timeval.
  DWORD ms = static_cast<DWORD>(limit.count());
  ::setsockopt(Native(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// This does not release the handle, so CloseSocket is still needed afterwards.
void ShutdownSocket(TestSocket s) { ::shutdown(Native(s), SD_BOTH); }

void CloseSocket(TestSocket s) {
  // kNoSocket is skipped, so failed results can be passed in safely.
  if (s != kNoSocket) ::closesocket(Native(s));
}

}  // namespace velmorin

// Plain TCP sockets on 127.0.0.1 for tests that play a peer which
// misbehaves (never answers, answers early, stalls): the same few calls on
// POSIX and on Windows (test_socket_posix.cc / test_socket_win.cc).
// Thread-safety: a socket belongs to one thread at a time, except that
// ShutdownSocket may be called from another to end a blocked call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velmorin {

// A file descriptor on POSIX, a SOCKET on Windows.
using TestSocket = std::intptr_t;
inline constexpr TestSocket kNoSocket = -1;

// A socket bound to 127.0.0.1 on an ephemeral port and listening with
// `backlog`; its port goes to *port. kNoSocket when that failed.
TestSocket ListenLoopback(int backlog, int* port);

// The next connection on `listener` if one comes within `limit`, else
// kNoSocket.
TestSocket AcceptWithin(TestSocket listener, std::chrono::milliseconds limit);

// Starts a connect to 127.0.0.1:port without waiting for it.
TestSocket StartConnect(int port);
// True when the connect of `s` completed within `limit`.
bool ConnectedWithin(TestSocket s, std::chrono::milliseconds limit);

// Bytes received into / sent from `buf`; 0 at the end of the stream (a
// connection the peer reset included), negative on another error (a
// time-out included).
std::ptrdiff_t ReadSome(TestSocket s, char* buf, std::size_t size);
std::ptrdiff_t WriteSome(TestSocket s, const char* buf, std::size_t size);

// Makes a read that waits longer than `limit` fail.
void SetReadTimeout(TestSocket s, std::chrono::milliseconds limit);

// Ends both directions; a call blocked on `s` returns.
void ShutdownSocket(TestSocket s);
void CloseSocket(TestSocket s);

}  // namespace velmorin

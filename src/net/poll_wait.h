// How long one wait of an HTTP transfer for its sockets may last before
// the transfer looks again (poll_wait_posix.cc / poll_wait_win.cc). Wake-ups
// (cancel, close) and libcurl's own timers end a wait earlier where the
// platform delivers them.
// Thread-safety: constant.
#pragma once

#include <chrono>

namespace velmorin {

// POSIX: 10 s; poll() reports every socket event and every wake-up.
// Windows: 10 ms. libcurl waits there with WSAEventSelect, whose FD_WRITE
// is signalled only after a send has failed with WSAEWOULDBLOCK; a
// transfer whose socket became writable otherwise would sleep the whole
// wait (seen as stalls of the full slice under Wine).
std::chrono::milliseconds MaxPollWait();

// libcurl's upload and receive buffer sizes for a transfer, 0 for
// libcurl's default. POSIX: the default upload buffer and a 256 KiB receive
// buffer. Windows: the largest sizes libcurl takes, so that each round of
// waiting moves as much as it can.
long UploadBufferBytes();
long ReceiveBufferBytes();

}  // namespace velmorin

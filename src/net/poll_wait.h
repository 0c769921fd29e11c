// How long one wait of an HTTP transfer for its sockets may last before
// the transfer looks again (poll_wait_posix.cc / poll_wait_win.cc). Wake-ups
// (cancel, close) and libcurl's own timers end a wait earlier where the
// platform delivers them. On Windows the same file keeps libcurl's send
// buffer sizing away from an ideal send backlog that Wine answers with a
// fixed 64 KiB (see poll_wait_win.cc).
// Thread-safety: constant.
#pragma once

#include <chrono>
#include <cstddef>

namespace velmorin {

// POSIX: 10 s; poll() reports every socket event and every wake-up.
// Windows: 10 ms. libcurl waits there with WSAEventSelect, whose FD_WRITE
// is signalled only after a send has failed with WSAEWOULDBLOCK; a
// transfer whose socket became writable otherwise would sleep the whole
// wait (seen as stalls of the full slice under Wine).
std::chrono::milliseconds MaxPollWait();

// libcurl's upload and receive buffer sizes for a transfer, 0 for
// libcurl's default. POSIX: 256 KiB each; a system call costs far more than
// copying a few KiB (more still in a virtual machine), so each send and
// each receive moves as much as the socket takes at once. Windows: 2 MiB
// upload and 4 MiB receive. Under Wine each receive costs several round
// trips to the Wine server; with 512 KiB a 1 GiB download took about 2,000
// receives, with 4 MiB about 300, and the download's time fell by a
// quarter; 1 MiB and 2 MiB were slower than 4 MiB. (libcurl takes up to
// 10 MiB.)
long UploadBufferBytes();
long ReceiveBufferBytes();

// How many response body bytes a transfer holds for its reader before it
// pauses libcurl's receiving. libcurl hands a received block over in
// pieces of 16 KiB; once the reader's buffer is full, the first piece is
// always held, and further ones while the held bytes stay within this
// size. A pause makes libcurl copy the rest of its block into a buffer it
// allocates for it and frees again on resuming. POSIX: 0, so the second
// piece pauses. Windows: 2 MiB; under Wine the heap maps and unmaps each
// such buffer of a few hundred KiB, and with a pause per 256 KiB read the
// copies and page faults took about a quarter of a download's processor time.
// The pause also hands the reader its bytes: with the 4 MiB receive buffer,
// holds of 0, 1 MiB and 4 MiB each made a download slower than 2 MiB (with
// 4 MiB one round of libcurl's work went on receiving while the reader
// waited for it).
size_t ReceiveHoldBytes();

// The most request body bytes one upload callback of libcurl gathers, in
// reads of at most 256 KiB; a read that returns less than it was asked for
// (the body's end, or nothing more at hand) ends the callback, so a body
// that is produced slowly is still sent as it comes. libcurl sends what one
// callback returned, as one chunk, before it takes more. POSIX: the whole
// 256 KiB upload buffer. Windows: 2 MiB; every send and every wait costs
// several Wine server or Winsock calls, which at 32 KiB a round bounded an
// upload.
size_t UploadFillBytes();

}  // namespace velmorin

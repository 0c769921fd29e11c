#include <winsock2.h>

#include "net/poll_wait.h"

#ifndef SIO_IDEAL_SEND_BACKLOG_QUERY
#define SIO_IDEAL_SEND_BACKLOG_QUERY 0x4004747B
#endif

namespace velmorin {

std::chrono::milliseconds MaxPollWait() { return std::chrono::milliseconds(10); }

long UploadBufferBytes() { return 2L << 20; }

long ReceiveBufferBytes() { return 4L << 20; }

size_t ReceiveHoldBytes() { return size_t{2} << 20; }

size_t UploadFillBytes() { return size_t{2} << 20; }

namespace {

using IoctlFunction = decltype(&WSAIoctl);

IoctlFunction SystemIoctl() {
  static const IoctlFunction system = [] {
    HMODULE winsock = LoadLibraryW(L"ws2_32.dll");
    FARPROC found = winsock != nullptr ? GetProcAddress(winsock, "WSAIoctl") : nullptr;
    return reinterpret_cast<IoctlFunction>(reinterpret_cast<void*>(found));
  }();
  return system;
}

// Wine answers the ideal send backlog with a fixed 64 KiB, and its sockets
// are the host's: a send buffer set to that stays at that size instead of
// growing with the connection, so every send of an upload moved at most
// about 128 KiB and paid its round of Winsock calls per 128 KiB.
bool BacklogAnswerIsFixed() {
  static const bool fixed = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return fixed;
}

// WSAIoctl as libcurl sees it. After each send libcurl asks for the ideal
// send backlog and sets the socket's send buffer to the answer; where that
// answer is fixed (above), the query fails as an unsupported one, libcurl
// then leaves the buffer alone and the host sizes it. Everything else goes
// to Winsock unchanged.
int WSAAPI IoctlForLibcurl(SOCKET socket, DWORD code, void* in, DWORD in_size, void* out,
                           DWORD out_size, DWORD* returned, WSAOVERLAPPED* overlapped,
                           LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  if (code == SIO_IDEAL_SEND_BACKLOG_QUERY && BacklogAnswerIsFixed()) {
    WSASetLastError(WSAEOPNOTSUPP);
    return SOCKET_ERROR;
  }
  IoctlFunction system = SystemIoctl();
  if (system == nullptr) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  return system(socket, code, in, in_size, out, out_size, returned, overlapped, completion);
}

}  // namespace

}  // namespace velmorin

// The import pointer through which the statically linked libcurl calls
// WSAIoctl. Defined here, in an object every user of HTTP transfers links
// (they call the functions above), it takes the place of the import
// library's entry.
extern "C" {
decltype(&WSAIoctl) __imp_WSAIoctl = &velmorin::IoctlForLibcurl;
}

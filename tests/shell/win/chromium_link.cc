/*
 * Opens a TCP client socket to an IPv4 peer and exchanges newline-terminated text lines over it.
 * Connect parses the address and connects before constructing the object, whose constructor starts
 * the reader thread at once. Read gathers received bytes into complete lines and appends them to
 * lines_ under lines_mu_, where Take drains them; Send writes under send_mu_, so lines sent from
 * different threads do not interleave. The destructor shuts the socket down to end the reader's
 * recv, joins it, and only then closes the socket.
 */
#include "tests/shell/win/chromium_link.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <utility>

namespace velmorin::testing {

std::unique_ptr<ChromiumLink> ChromiumLink::Connect(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return nullptr;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return nullptr;
  sockaddr_in peer = {};
  peer.sin_family = AF_INET;
  // A port that is not a number makes std::stoi throw instead of returning nullptr.
  peer.sin_port = htons(static_cast<u_short>(std::stoi(address.substr(colon + 1))));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) return nullptr;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return nullptr;
  if (connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    closesocket(s);
    return nullptr;
  }
  // Small messages in both directions, each waited for by the other side.
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return std::unique_ptr<ChromiumLink>(new ChromiumLink(s));
}

// reader_ is the last member declared, so the socket, mutexes and line list exist before the
// thread starts running Read.
ChromiumLink::ChromiumLink(uintptr_t socket) : socket_(socket), reader_([this] { Read(); }) {}

ChromiumLink::~ChromiumLink() {
  shutdown(socket_, SD_BOTH);
  if (reader_.joinable()) reader_.join();
  closesocket(socket_);
}

bool ChromiumLink::Send(const std::string& line) {
  const std::string text = line + "\n";
  std::lock_guard<std::mutex> lock(send_mu_);
  // send may accept fewer bytes than offered, so the loop continues from the offset until the
  // whole line is written.
  for (size_t at = 0; at < text.size();) {
    const int n = send(socket_, text.data() + at, static_cast<int>(text.size() - at), 0);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

std::vector<std::string> ChromiumLink::Take() {
  std::lock_guard<std::mutex> lock(lines_mu_);
  // Returns the collected lines and leaves lines_ empty in one locked step.
  return std::exchange(lines_, {});
}

void ChromiumLink::Read() {
  std::string pending;
  char buffer[16384];
  // recv gives 0 on an orderly close and a negative value on error; either ends the thread, and
  // bytes after the last newline are dropped.
  for (int n; (n = recv(socket_, buffer, sizeof buffer, 0)) > 0;) {
    pending.append(buffer, static_cast<size_t>(n));
    std::vector<std::string> complete;
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      complete.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    // Lines are collected outside the lock, so lines_mu_ is taken once per chunk and never held
    // while recv blocks.
    if (complete.empty()) continue;
    std::lock_guard<std::mutex> lock(lines_mu_);
    for (std::string& line : complete) lines_.push_back(std::move(line));
  }
}

}  // namespace velmorin::testing

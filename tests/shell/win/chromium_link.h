// The fake web view's line of contact with a real browser on the other side
// of loopback TCP (tests/shell/win/chromium_webview.mjs): JSON texts, one per
// line, in both directions.
// Thread-safety: Send and Take from any thread; a reader thread of its own
// collects what arrives.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmorin::testing {

class ChromiumLink {
 public:
  // Connects to "127.0.0.1:PORT" (an IPv4 address and a port); nullptr when
  // that fails.
  static std::unique_ptr<ChromiumLink> Connect(const std::string& address);
  ~ChromiumLink();
  ChromiumLink(const ChromiumLink&) = delete;
  ChromiumLink& operator=(const ChromiumLink&) = delete;

  // Sends `line` and a line end; false once the link is down.
  bool Send(const std::string& line);
  // The complete lines received since the last call, in order.
  std::vector<std::string> Take();

 private:
  explicit ChromiumLink(uintptr_t socket);
  void Read();

  uintptr_t socket_;  // a SOCKET
  std::mutex send_mu_;
  std::mutex lines_mu_;
  std::vector<std::string> lines_;  // guarded by lines_mu_
  std::thread reader_;
};

}  // namespace velmorin::testing

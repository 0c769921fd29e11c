// A download server on 127.0.0.1 that pauses halfway: GET /download serves
// one body (a container), a preview ("?preview=...") gets it whole at once,
// and a download's body stops after a given number of bytes until the test
// releases it. Then the body goes on to its end, or the server hangs up.
// Thread-safety: WaitForPause and Release from any thread; the handlers run
// on the server's threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "tests/support/loopback_http.h"

namespace velmorin {

class PausingDownloadServer {
 public:
  // What the body does once released.
  enum class AfterRelease { kGoOn, kHangUp };

  // Starts serving `body`, pausing each download once `pause_at` bytes are
  // handed out.
  PausingDownloadServer(std::string body, size_t pause_at,
                        AfterRelease after = AfterRelease::kGoOn);
  // Releases the body, then stops the server.
  ~PausingDownloadServer();
  PausingDownloadServer(const PausingDownloadServer&) = delete;
  PausingDownloadServer& operator=(const PausingDownloadServer&) = delete;

  std::string base_url() const { return server_.base_url(); }

  // True once a download's body has reached the pause; false when `limit`
  // passed first.
  bool WaitForPause(std::chrono::milliseconds limit) { return paused_.Wait(limit); }

  // Lets every paused and later body go past the pause.
  void Release() { released_.Open(); }

 private:
  const std::string body_;
  const size_t pause_at_;
  const AfterRelease after_;
  Gate paused_, released_;
  LoopbackHttpServer server_;  // declared last: stopped before the rest goes
};

}  // namespace velmorin

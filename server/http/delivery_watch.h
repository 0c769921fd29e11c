// DeliveryWatch: tells when the peer of a TCP connection has acknowledged
// every byte written to it so far, so that a consuming download counts as
// delivered only once the client's side has the last byte, not when the
// last byte was handed to the kernel (a small container fits in the socket
// buffers whole, so a client that reads 200 bytes and resets would
// otherwise consume it).
//
// Watch() notes how far the socket's byte stream reaches (acknowledged
// bytes plus the bytes still unsent or unacknowledged, SIOCOUTQ) and then
// waits for the acknowledged count to reach it. The wait ends:
//   kAcknowledged  the peer acknowledged the last byte;
//   kFailed        the connection was reset or closed first;
//   kTimedOut      no byte was acknowledged for `patience`;
//   kStopped       Stop() or the destructor came first.
// A thread of its own checks the waiting sockets every few milliseconds.
// Thread-safety: all methods may be called from any thread. Each `done` is
// called exactly once, on the calling thread when the answer is known at
// once, else on the watch's thread; it must not call back into the watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file_stream.h"

namespace velmorin::server {

class DeliveryWatch {
 public:
  enum class Outcome { kAcknowledged, kFailed, kTimedOut, kStopped };
  using Done = std::function<void(Outcome)>;

  explicit DeliveryWatch(std::chrono::milliseconds patience);
  // Ends what is still waiting with kStopped.
  ~DeliveryWatch();
  DeliveryWatch(const DeliveryWatch&) = delete;
  DeliveryWatch& operator=(const DeliveryWatch&) = delete;

  // Waits for the bytes written to the TCP socket `socket` so far. The watch
  // keeps `socket` (a descriptor of its own, e.g. a dup) open until `done`
  // has been called. A socket whose state cannot be read counts as failed.
  void Watch(UniqueFd socket, Done done);

  // Ends every wait with kStopped; later Watch calls end at once the same
  // way.
  void Stop();

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Entry {
    UniqueFd socket;
    uint64_t target;  // acknowledged count that covers every byte written
    uint64_t acked;   // acknowledged count at the last progress
    Instant progress;
    Done done;
  };
  // Checks `entry`; answers true with `outcome` set when its wait is over.
  static bool Check(Entry& entry, Instant now, std::chrono::milliseconds patience,
                    Outcome& outcome);
  void Run();

  const std::chrono::milliseconds patience_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;       // guarded by mutex_
  std::vector<Entry> waiting_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace velmorin::server

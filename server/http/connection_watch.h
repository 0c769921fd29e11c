// ConnectionWatch: the header deadline, and abandoned request bodies.
// A client must send a request's complete headers within `header_timeout` of
// opening the connection (or of the end of its previous request); otherwise
// its socket is shut down, which makes the HTTP library close the
// connection. The library's own idle time-out does not catch a client that
// sends one byte every few seconds.
// A client that closes its connection in the middle of a request body is
// not always noticed by the library (it can miss the end of the stream once
// it has read everything before it), which would keep the request, and an
// upload's partial file, until the idle time-out or shutdown. So while a
// body is being received the watch looks at the socket too: once the peer
// has closed it and nothing is left to read, on two checks in a row, it
// shuts the socket down.
// Thread-safety: all methods may be called from any thread; a thread of its
// own checks the deadlines twice a second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace velmorin::server {

class ConnectionWatch {
 public:
  explicit ConnectionWatch(std::chrono::seconds header_timeout);
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // A connection opened on socket `fd`; `key` names it until Closed().
  void Opened(const void* key, int fd);
  // Its current request's headers are complete.
  void HeadersDone(const void* key);
  // Its request's body is being received (true) or has ended (false).
  void ReceivingBody(const void* key, bool receiving);
  // Its request ended; the next one's headers are due within the timeout.
  void RequestDone(const void* key);
  // It closed. Must be called while `fd` is still open.
  void Closed(const void* key);

  // Connections shut down for missing their deadline so far.
  int64_t timed_out() const;
  // Connections shut down because the client had left mid-body so far.
  int64_t abandoned() const;

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Entry {
    int fd;
    bool waiting_for_headers;
    Instant deadline;
    bool receiving_body = false;
    int left_checks = 0;  // checks in a row that found the peer gone
  };
  void Run();

  const std::chrono::seconds header_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                           // guarded by mutex_
  std::unordered_map<const void*, Entry> entries_;  // guarded by mutex_
  int64_t timed_out_ = 0;                           // guarded by mutex_
  int64_t abandoned_ = 0;                           // guarded by mutex_
  std::thread thread_;
};

}  // namespace velmorin::server

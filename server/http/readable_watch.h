// ReadableWatch: calls back once a descriptor has something to read (or
// its other end is gone), so that a response body fed through a pipe can
// wait for its next bytes with its connection suspended instead of holding
// a network thread.
// Add registers a one-shot wait; Remove cancels it and, once it returns,
// the callback is not running and will not run. Stop calls every pending
// callback at once; later Adds fail.
// Thread-safety: all methods may be called from any thread; callbacks run
// on the watch's own thread (or in Stop) and must not call back into it.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/file_stream.h"

namespace velmorin::server {

class ReadableWatch {
 public:
  ReadableWatch();
  ~ReadableWatch();
  ReadableWatch(const ReadableWatch&) = delete;
  ReadableWatch& operator=(const ReadableWatch&) = delete;

  // False when stopped (or the descriptor cannot be watched): `ready`
  // will not be called.
  bool Add(int fd, std::function<void()> ready);
  void Remove(int fd);
  void Stop();

 private:
  void Run();

  UniqueFd epoll_;
  UniqueFd wakeup_;                                         // an eventfd that ends Run
  std::mutex mutex_;                                        // held while a callback runs
  bool stopped_ = false;                                    // guarded by mutex_
  std::unordered_map<int, std::function<void()>> waiting_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace velmorin::server

/*
 * One background thread shuts down connections that have not finished sending request headers in
 * time; the network code reports each connection's life through Opened, HeadersDone, RequestDone
 * and Closed, keyed by an opaque pointer, and all state is guarded by mutex_.
 */
#include "server/connection_watch.h"

#include <sys/socket.h>

namespace velmorin::server {

ConnectionWatch::ConnectionWatch(std::chrono::seconds header_timeout)
    : header_timeout_(header_timeout), thread_([this] { Run(); }) {}

ConnectionWatch::~ConnectionWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ConnectionWatch::Opened(const void* key, int fd) {
  std::lock_guard lock(mutex_);
  // The first request's headers are due header_timeout_ after the connection opens.
  entries_[key] = Entry{fd, true, std::chrono::steady_clock::now() + header_timeout_};
}

void ConnectionWatch::HeadersDone(const void* key) {
  std::lock_guard lock(mutex_);
  // Unknown keys are ignored, as in RequestDone, so a call after Closed does nothing.
  if (auto it = entries_.find(key); it != entries_.end()) it->second.waiting_for_headers = false;
}

void ConnectionWatch::RequestDone(const void* key) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.waiting_for_headers = true;
    // On a kept-alive connection, the next request's headers get a fresh full timeout.
    it->second.deadline = std::chrono::steady_clock::now() + header_timeout_;
  }
}

void ConnectionWatch::Closed(const void* key) {
  std::lock_guard lock(mutex_);
  entries_.erase(key);
}

int64_t ConnectionWatch::timed_out() const {
  std::lock_guard lock(mutex_);
  return timed_out_;
}

void ConnectionWatch::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // wake_ is notified only by the destructor, so deadlines are checked about every 500 ms and a
    // timeout can act up to that much late.
    wake_.wait_for(lock, std::chrono::milliseconds(500));
    Instant now = std::chrono::steady_clock::now();
    for (auto& [key, entry] : entries_) {
      if (entry.waiting_for_headers && entry.deadline <= now) {
        // The descriptor stays open (the library closes it after Closed),
        // so this cannot hit another connection's socket.
        ::shutdown(entry.fd, SHUT_RDWR);
        // Clearing the flag makes each expiry shut the socket and count once.
        entry.waiting_for_headers = false;
        ++timed_out_;
      }
    }
  }
}

}  // namespace velmorin::server

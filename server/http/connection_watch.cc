#include "server/http/connection_watch.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace velmorin::server {

namespace {

// True when the peer has closed or reset `fd` and every byte it sent has
// been read.
bool PeerLeft(int fd) {
  struct tcp_info tcp = {};
  socklen_t size = sizeof tcp;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &tcp, &size) != 0) return false;
  if (tcp.tcpi_state != TCP_CLOSE_WAIT && tcp.tcpi_state != TCP_CLOSE) return false;
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

}  // namespace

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
  entries_[key] = Entry{fd, true, std::chrono::steady_clock::now() + header_timeout_};
}

void ConnectionWatch::HeadersDone(const void* key) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) it->second.waiting_for_headers = false;
}

void ConnectionWatch::ReceivingBody(const void* key, bool receiving) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.receiving_body = receiving;
    it->second.left_checks = 0;
  }
}

void ConnectionWatch::RequestDone(const void* key) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.receiving_body = false;
    it->second.waiting_for_headers = true;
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

int64_t ConnectionWatch::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

void ConnectionWatch::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, std::chrono::milliseconds(500));
    Instant now = std::chrono::steady_clock::now();
    for (auto& [key, entry] : entries_) {
      if (entry.waiting_for_headers && entry.deadline <= now) {
        // The descriptor stays open (the library closes it after Closed),
        // so this cannot hit another connection's socket.
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.waiting_for_headers = false;
        ++timed_out_;
      } else if (entry.receiving_body && PeerLeft(entry.fd)) {
        // Seen on two checks in a row: the library has had time to take
        // whatever ended the body, if it was complete.
        if (++entry.left_checks < 2) continue;
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.receiving_body = false;
        ++abandoned_;
      } else {
        entry.left_checks = 0;
      }
    }
  }
}

}  // namespace velmorin::server

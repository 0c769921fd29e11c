/*
 * One thread blocks in epoll_wait on the watched descriptors plus an eventfd. Each watched
 * descriptor is armed one-shot, and its callback waits in `waiting_`. When it fires, the callback
 * is taken out of the map and run with the mutex held, which is what makes Remove wait for a
 * running callback.
 */
#include "server/http/readable_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace velmorin::server {

ReadableWatch::ReadableWatch()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wakeup_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Level-triggered and never read, so once written it stays ready.
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = wakeup_.get();
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wakeup_.get(), &event);
  thread_ = std::thread([this] { Run(); });
}

ReadableWatch::~ReadableWatch() {
  // Stop first, so pending callbacks run and later Adds fail before the thread ends.
  Stop();
  const uint64_t one = 1;
  (void)::write(wakeup_.get(), &one, sizeof one);
  thread_.join();
}

bool ReadableWatch::Add(int fd, std::function<void()> ready) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  struct epoll_event event = {};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.fd = fd;
  // A descriptor that fired once stays registered but disarmed, so MOD re-arms it; ADD covers the
  // first time.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) != 0 &&
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    return false;
  }
  // A second Add for the same descriptor replaces its callback.
  waiting_[fd] = std::move(ready);
  return true;
}

void ReadableWatch::Remove(int fd) {
  std::lock_guard lock(mutex_);
  waiting_.erase(fd);
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void ReadableWatch::Stop() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  for (auto& [fd, ready] : waiting_) {
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    ready();
  }
  waiting_.clear();
}

void ReadableWatch::Run() {
  struct epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeup_.get()) return;
      std::lock_guard lock(mutex_);
      auto it = waiting_.find(fd);
      if (it == waiting_.end()) continue;  // removed meanwhile
      std::function<void()> ready = std::move(it->second);
      waiting_.erase(it);
      ready();
    }
  }
}

}  // namespace velmorin::server

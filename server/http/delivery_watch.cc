/*
 * Waits, per socket, for the peer's acknowledged byte count to reach what had been written when
 * Watch was called. Watch answers at once when it can; otherwise it queues an Entry, and the
 * thread in Run polls every queued socket through Check. Finished entries are taken out under the
 * lock, and their done callbacks run after it is released.
 */
#include "server/http/delivery_watch.h"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>
#include <utility>

namespace velmorin::server {

namespace {

constexpr std::chrono::milliseconds kCheckInterval{2};
constexpr uint8_t kTcpClose = 7;  // TCP_CLOSE: reset, or closed and done

// Acknowledged bytes and state of `fd`; false when it cannot be read.
bool ReadAcked(int fd, uint64_t& acked, bool& closed) {
  struct tcp_info info = {};
  socklen_t size = sizeof info;
  // A kernel that returns a shorter tcp_info lacks tcpi_bytes_acked, so the reply counts as
  // unreadable.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return false;
  }
  acked = info.tcpi_bytes_acked;
  closed = info.tcpi_state == kTcpClose;
  return true;
}

}  // namespace

DeliveryWatch::DeliveryWatch(std::chrono::milliseconds patience)
    : patience_(patience), thread_([this] { Run(); }) {}

DeliveryWatch::~DeliveryWatch() {
  Stop();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DeliveryWatch::Watch(UniqueFd socket, Done done) {
  uint64_t acked = 0;
  bool closed = false;
  int unacked = 0;
  // Both readings are taken before any waiting starts, so a socket whose state cannot be read ends
  // as kFailed at once.
  if (!ReadAcked(socket.get(), acked, closed) || ::ioctl(socket.get(), SIOCOUTQ, &unacked) != 0) {
    done(Outcome::kFailed);
    return;
  }
  // Tested before closed: with nothing outstanding, every byte has been acknowledged even on a
  // closed socket.
  if (unacked == 0) {
    done(Outcome::kAcknowledged);
    return;
  }
  if (closed) {
    done(Outcome::kFailed);
    return;
  }
  // The target is the byte stream's end. For example, 5000 acknowledged plus 1200 in SIOCOUTQ
  // gives 6200.
  Entry entry{std::move(socket), acked + static_cast<uint64_t>(unacked), acked,
              std::chrono::steady_clock::now(), std::move(done)};
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      waiting_.push_back(std::move(entry));
      wake_.notify_all();
      return;
    }
  }
  entry.done(Outcome::kStopped);
}

void DeliveryWatch::Stop() {
  std::vector<Entry> stopped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stopped.swap(waiting_);
  }
  for (Entry& entry : stopped) entry.done(Outcome::kStopped);
}

bool DeliveryWatch::Check(Entry& entry, Instant now, std::chrono::milliseconds patience,
                          Outcome& outcome) {
  uint64_t acked = 0;
  bool closed = false;
  if (!ReadAcked(entry.socket.get(), acked, closed)) {
    outcome = Outcome::kFailed;
    return true;
  }
  // Tested before closed, so a peer that acknowledged the last byte and then reset still counts as
  // acknowledged.
  if (acked >= entry.target) {
    outcome = Outcome::kAcknowledged;
    return true;
  }
  if (closed) {
    outcome = Outcome::kFailed;
    return true;
  }
  // Any change in the count restarts the patience clock, so only a stall of the full `patience`
  // times out; slow steady progress does not.
  if (acked != entry.acked) {
    entry.acked = acked;
    entry.progress = now;
  } else if (now - entry.progress >= patience) {
    outcome = Outcome::kTimedOut;
    return true;
  }
  return false;
}

void DeliveryWatch::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (waiting_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
    } else {
      wake_.wait_for(lock, kCheckInterval);
    }
    // Stop has already emptied waiting_, so the loop ends once stopping is set.
    if (stopping_ && waiting_.empty()) return;
    std::vector<std::pair<Entry, Outcome>> finished;
    const Instant now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < waiting_.size();) {
      Outcome outcome;
      if (Check(waiting_[i], now, patience_, outcome)) {
        finished.emplace_back(std::move(waiting_[i]), outcome);
        // Swap-and-pop removal; the order of waiting_ is not kept.
        if (i + 1 != waiting_.size()) waiting_[i] = std::move(waiting_.back());
        waiting_.pop_back();
      } else {
        ++i;
      }
    }
    if (finished.empty()) continue;
    lock.unlock();
    for (auto& [entry, outcome] : finished) entry.done(outcome);
    finished.clear();
    lock.lock();
  }
}

}  // namespace velmorin::server

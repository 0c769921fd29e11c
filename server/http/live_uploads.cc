/*
 * Each LiveUpload keeps its own state, size and readers' waiters under its own lock. The
 * registry's token map and begin waiters are kept under the registry's lock. The writer moves an
 * upload from running to complete and then to committed or failed. Each change collects the
 * waiters it satisfies under the lock and calls them after releasing it. When both locks are held,
 * the registry's is taken first (Attach, Stop never nest the other way). A committed or failed
 * upload leaves the map through Forget; a new upload of the token may then register.
 */
#include "server/http/live_uploads.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace velmorin::server {

LiveUpload::LiveUpload(std::string token, UniqueFd reader)
    : token_(std::move(token)), reader_(std::move(reader)) {}

LiveUpload::~LiveUpload() = default;

LiveUpload::View LiveUpload::Look() const {
  std::lock_guard lock(mutex_);
  return View{.state = state_, .size = size_};
}

ssize_t LiveUpload::ReadAt(uint64_t pos, char* buf, size_t max) const {
  for (;;) {
    ssize_t n = ::pread(reader_.get(), buf, max, static_cast<off_t>(pos));
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool LiveUpload::WaitBeyond(int64_t pos, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  // Refused when a reader could go on at once, so the caller reads instead of waiting.
  if (stopped_ || state_ != State::kRunning || size_ > pos) return false;
  waiters_.emplace_back(pos, std::move(wake));
  return true;
}

Status LiveUpload::EndConsumer(bool delivered) {
  std::unique_ptr<ClaimedTransfer> claim;
  {
    std::lock_guard lock(mutex_);
    consumer_ = false;
    claim = std::move(claim_);
    // Recorded so that Committed consumes the transfer. In the running state, this reader cannot
    // have had every byte.
    if (delivered && state_ == State::kComplete) delivered_ = true;  // consumed at the commit
    // Returning here destroys `claim` after the lock is released, which gives the transfer back to
    // the store.
    if (!delivered || !claim) return Status::Ok();                   // a claim is let go of here
  }
  return claim->Consume();
}

std::vector<std::function<void()>> LiveUpload::TakeWaiters() {
  std::vector<std::function<void()>> woken;
  for (auto& waiter : waiters_) woken.push_back(std::move(waiter.second));
  waiters_.clear();
  return woken;
}

void LiveUpload::Grew(int64_t size) {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    size_ = size;
    // Waiters still at or beyond the new size move to the front and stay. For example, waiters at
    // 100 and 300 with Grew(200): the one at 100 is woken, the one at 300 keeps waiting.
    auto ready = std::stable_partition(waiters_.begin(), waiters_.end(),
                                       [size](const auto& w) { return w.first >= size; });
    for (auto it = ready; it != waiters_.end(); ++it) woken.push_back(std::move(it->second));
    waiters_.erase(ready, waiters_.end());
  }
  for (auto& wake : woken) wake();
}

void LiveUpload::Complete() {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    // Only the first Complete of a running upload counts.
    if (state_ != State::kRunning) return;
    state_ = State::kComplete;
    woken = TakeWaiters();
  }
  for (auto& wake : woken) wake();
}

Status LiveUpload::Committed(TransferStore& store) {
  std::unique_ptr<ClaimedTransfer> delivered;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::kRunning && state_ != State::kComplete) return Status::Ok();
    // Claimed in the same step as the commit: no other download can take
    // the transfer from the reader that follows (or had) it.
    if (consumer_ || delivered_) {
      Result<std::unique_ptr<ClaimedTransfer>> claimed = store.Claim(token_, 0);
      // A claim for a reader that has already delivered is consumed below, outside the lock;
      // otherwise it is kept for EndConsumer. A failed claim leaves both empty.
      if (claimed.ok()) (delivered_ ? delivered : claim_) = std::move(claimed).value();
    }
  }
  Change(State::kCommitted);
  return delivered ? delivered->Consume() : Status::Ok();
}

void LiveUpload::Failed() { Change(State::kFailed); }

void LiveUpload::Change(State state) {
  std::vector<std::function<void()>> woken;
  LiveUploads* registry;
  {
    std::lock_guard lock(mutex_);
    // A committed or failed upload never changes again, so Forget and the wake-ups happen once.
    if (state_ != State::kRunning && state_ != State::kComplete) return;
    state_ = state;
    woken = TakeWaiters();
    registry = registry_;
  }
  // Called after the upload's lock is released, since Forget takes the registry's lock.
  if (registry != nullptr) registry->Forget(*this);
  for (auto& wake : woken) wake();
}

LiveUploads::LiveUploads() : timer_([this] { RunTimer(); }) {}

LiveUploads::~LiveUploads() {
  Stop();
  timer_.join();
}

std::shared_ptr<LiveUpload> LiveUploads::Begin(const std::string& token, UniqueFd reader) {
  if (!reader.valid()) return nullptr;
  auto upload = std::make_shared<LiveUpload>(token, std::move(reader));
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    // The new upload and its reader are dropped when refused.
    if (stopped_ || running_.count(token) != 0) return nullptr;
    upload->registry_ = this;
    running_.emplace(token, upload);
    auto waiting =
        std::stable_partition(begin_waiters_.begin(), begin_waiters_.end(),
                              [&token](const BeginWaiter& w) { return w.token != token; });
    for (auto it = waiting; it != begin_waiters_.end(); ++it) woken.push_back(std::move(it->wake));
    begin_waiters_.erase(waiting, begin_waiters_.end());
  }
  for (auto& wake : woken) wake();
  return upload;
}

Result<std::shared_ptr<LiveUpload>> LiveUploads::Attach(const std::string& token, bool consume) {
  std::lock_guard lock(mutex_);
  auto found = running_.find(token);
  if (found == running_.end()) return std::shared_ptr<LiveUpload>();
  std::shared_ptr<LiveUpload> upload = found->second;
  if (!consume) return upload;
  // Registry lock then upload lock: state and consumer_ are checked and set in one step against
  // another Attach.
  std::lock_guard upload_lock(upload->mutex_);
  // Committed or failed: the store answers from now on.
  if (upload->state_ == LiveUpload::State::kCommitted ||
      upload->state_ == LiveUpload::State::kFailed) {
    // A commit or failure can be seen here before its Forget has run.
    return std::shared_ptr<LiveUpload>();
  }
  if (upload->consumer_ || upload->delivered_) {
    return NotFoundError("the transfer is being downloaded");
  }
  upload->consumer_ = true;
  return upload;
}

bool LiveUploads::WaitForBegin(const std::string& token, std::chrono::milliseconds limit,
                               std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  if (stopped_ || running_.count(token) != 0) return false;
  begin_waiters_.push_back({token, std::chrono::steady_clock::now() + limit, std::move(wake)});
  changed_.notify_all();
  return true;
}

void LiveUploads::Forget(const LiveUpload& upload) {
  std::lock_guard lock(mutex_);
  auto found = running_.find(upload.token());
  // Erases only the entry that is this very upload, leaving any other registered under the token.
  if (found != running_.end() && found->second.get() == &upload) running_.erase(found);
}

void LiveUploads::Stop() {
  std::vector<std::function<void()>> woken;
  std::map<std::string, std::shared_ptr<LiveUpload>> running;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    running.swap(running_);
    for (auto& waiter : begin_waiters_) woken.push_back(std::move(waiter.wake));
    begin_waiters_.clear();
    changed_.notify_all();
  }
  for (auto& [token, upload] : running) {
    std::lock_guard lock(upload->mutex_);
    upload->stopped_ = true;
    if (upload->state_ == LiveUpload::State::kRunning ||
        upload->state_ == LiveUpload::State::kComplete) {
      // The upload already left running_ with the swap, so no Forget is needed. A later Committed
      // or Failed finds it failed and does nothing, and stopped_ makes WaitBeyond refuse.
      upload->state_ = LiveUpload::State::kFailed;
    }
    for (auto& wake : upload->TakeWaiters()) woken.push_back(std::move(wake));
  }
  for (auto& wake : woken) wake();
}

void LiveUploads::RunTimer() {
  std::unique_lock lock(mutex_);
  while (!stopped_) {
    auto now = std::chrono::steady_clock::now();
    std::vector<std::function<void()>> woken;
    // Without waiters, the timer still wakes hourly; WaitForBegin and Stop notify changed_ to wake
    // it sooner.
    auto next = now + std::chrono::hours(1);
    auto due = std::stable_partition(begin_waiters_.begin(), begin_waiters_.end(),
                                     [now](const BeginWaiter& w) { return w.deadline > now; });
    for (auto it = due; it != begin_waiters_.end(); ++it) woken.push_back(std::move(it->wake));
    begin_waiters_.erase(due, begin_waiters_.end());
    for (const BeginWaiter& w : begin_waiters_) next = std::min(next, w.deadline);
    if (!woken.empty()) {
      lock.unlock();
      for (auto& wake : woken) wake();
      lock.lock();
      // Rechecks from a fresh time, since waking took a while and waiters may have been added.
      continue;
    }
    changed_.wait_until(lock, next);
  }
}

}  // namespace velmorin::server

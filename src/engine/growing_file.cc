#include "engine/growing_file.h"

#include <algorithm>
#include <memory>

#include "base/file_ops.h"

namespace velmorin {

const Status& GrowingFile::RewrittenError() {
  static const Status kError = UnavailableError("the file is being written anew");
  return kError;
}

void GrowingFile::Grew(int64_t size) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    size_ = size;
  }
  cv_.notify_all();
}

void GrowingFile::Restart() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    ++generation_;
    size_ = 0;
  }
  cv_.notify_all();
}

void GrowingFile::Finish(Status result) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    result_ = std::move(result);
  }
  cv_.notify_all();
}

uint64_t GrowingFile::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

int64_t GrowingFile::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

template <typename Ready>
bool GrowingFile::WaitFor(std::unique_lock<std::mutex>& lock, const CancelContextPtr& ctx,
                          Ready ready) {
  // A cancel wakes the wait: the flag is set under the same mutex.
  bool cancelled = false;
  std::unique_ptr<CancelContext::Callback> on_cancel;
  if (ctx) {
    lock.unlock();
    on_cancel = ctx->OnCancel([this, &cancelled] {
      {
        std::lock_guard inner(mutex_);
        cancelled = true;
      }
      cv_.notify_all();
    });
    lock.lock();
  }
  cv_.wait(lock, [&] { return cancelled || ready(); });
  const bool done = !cancelled || ready();
  // The callback must not run after this frame is gone: unregister it
  // without the mutex, which it takes.
  lock.unlock();
  on_cancel.reset();
  lock.lock();
  return done && !(ctx && ctx->IsCancelled());
}

Result<int64_t> GrowingFile::WaitBeyond(int64_t offset, uint64_t generation,
                                        const CancelContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return generation_ != generation || size_ > offset || finished_; };
  if (!ready() && !WaitFor(lock, ctx, ready)) return ctx->Err();
  if (ctx && ctx->IsCancelled()) return ctx->Err();
  if (generation_ != generation) return RewrittenError();
  if (size_ > offset) return size_;
  if (!result_.ok()) return result_;
  return size_;
}

Result<int64_t> GrowingFile::WaitFinished(const CancelContextPtr& ctx) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return finished_; };
  if (!ready() && !WaitFor(lock, ctx, ready)) return ctx->Err();
  if (!result_.ok()) return result_;
  return size_;
}

Status GrowingFileSink::Write(std::span<const uint8_t> data) {
  RETURN_IF_ERROR(inner_.Write(data));
  written_ += static_cast<int64_t>(data.size());
  file_.Grew(written_);
  return Status::Ok();
}

void GrowingFileSink::Restart() {
  written_ = 0;
  file_.Restart();
}

Status GrowingFileSource::StartAt(int64_t offset) {
  generation_ = growing_.generation();
  RETURN_IF_ERROR(SeekTo(file_.fd(), offset));
  position_ = offset;
  return Status::Ok();
}

Result<size_t> GrowingFileSource::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  ASSIGN_OR_RETURN(int64_t size, growing_.WaitBeyond(position_, generation_, ctx_));
  if (size <= position_) return size_t{0};
  const size_t n = static_cast<size_t>(std::min<int64_t>(size - position_, buf.size()));
  ASSIGN_OR_RETURN(size_t got, file_.Read(buf.first(n)));
  // Bytes read after a restart may be the new content's: only a read that
  // ended before it counts.
  if (growing_.generation() != generation_) return GrowingFile::RewrittenError();
  if (got == 0) return IoError("the file ended before the size written");
  position_ += static_cast<int64_t>(got);
  return got;
}

}  // namespace velmorin

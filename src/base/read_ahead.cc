#include "base/read_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace velmorin {

namespace {

// What the pipe fails with when its owner stops before the end.
Status Abandoned() { return CancelledError("stopped before the end"); }

// Fails `pipe` with the context's error when `ctx` is cancelled, and calls
// `also` then.
std::unique_ptr<CancelContext::Callback> FailOnCancel(const CancelContextPtr& ctx, BlockPipe& pipe,
                                                      std::function<void()> also = {}) {
  if (!ctx) return nullptr;
  return ctx->OnCancel([&pipe, also = std::move(also)] {
    pipe.Fail(CancelContext::ContextCancelled());
    if (also) also();
  });
}

}  // namespace

ReadAhead::ReadAhead(ByteSource& source, size_t block_count, size_t block_size,
                     const CancelContextPtr& ctx, std::function<void()> interrupt)
    : source_(source), interrupt_(std::move(interrupt)), pipe_(block_count, block_size) {
  on_cancel_ = FailOnCancel(ctx, pipe_, interrupt_);
  thread_ = std::thread([this] { Run(); });
}

ReadAhead::~ReadAhead() {
  Stop();
  on_cancel_.reset();  // waits for a cancel callback running on another thread
}

void ReadAhead::Run() {
  while (true) {
    Result<BlockPipe::Block*> block = pipe_.TakeFree();
    if (!block.ok()) return;
    // Fills the block as far as one read goes: a slow source's bytes move on
    // at once rather than waiting for a whole block.
    Result<size_t> n = source_.Read((*block)->space());
    if (!n.ok()) {
      ended_ = true;       // before the owner can learn of the end
      pipe_.Send(*block);  // size 0: back to the pool
      pipe_.Finish(n.status());
      return;
    }
    (*block)->size = *n;
    if (*n == 0) ended_ = true;
    pipe_.Send(*block);
    if (*n == 0) {
      pipe_.Finish();
      return;
    }
  }
}

void ReadAhead::Stop() {
  if (!thread_.joinable()) return;
  // A pipe that has neither failed nor finished: the thread may be blocked
  // in the source. Failing a finished pipe does no harm either.
  pipe_.Fail(Abandoned());
  if (interrupt_ && !ended_) interrupt_();
  thread_.join();
}

WriteBehind::WriteBehind(ByteSink& sink, size_t block_count, size_t block_size,
                         const CancelContextPtr& ctx)
    : sink_(sink), pipe_(block_count, block_size) {
  on_cancel_ = FailOnCancel(ctx, pipe_);
  thread_ = std::thread([this] { Run(); });
}

WriteBehind::~WriteBehind() {
  if (thread_.joinable()) {
    pipe_.Fail(Abandoned());
    thread_.join();
  }
  on_cancel_.reset();
}

void WriteBehind::Run() {
  while (true) {
    Result<BlockPipe::Block*> block = pipe_.Receive();
    if (!block.ok() || *block == nullptr) return;
    Status written = sink_.Write((*block)->content());
    pipe_.Recycle(*block);
    if (!written.ok()) {
      pipe_.Fail(std::move(written));
      return;
    }
  }
}

void WriteBehind::SendCurrent() {
  if (current_ == nullptr) return;
  pipe_.Send(current_);
  current_ = nullptr;
}

Status WriteBehind::ReserveSpace(size_t min) {
  if (finished_) return IoError("write after finish");
  if (current_ != nullptr && current_->bytes.size() - current_->size >= min) {
    return pipe_.failure();
  }
  SendCurrent();
  ASSIGN_OR_RETURN(current_, pipe_.TakeFree());
  return Status::Ok();
}

Status WriteBehind::Write(std::span<const uint8_t> data) {
  region_ = 0;
  while (!data.empty()) {
    RETURN_IF_ERROR(ReserveSpace(1));
    const size_t n = std::min(data.size(), current_->bytes.size() - current_->size);
    std::memcpy(current_->bytes.data() + current_->size, data.data(), n);
    current_->size += n;
    data = data.subspan(n);
    if (current_->size == current_->bytes.size()) SendCurrent();
  }
  return pipe_.failure();
}

Result<std::span<uint8_t>> WriteBehind::Lend(size_t min) {
  region_ = 0;
  if (min > pipe_.block_size()) return InvalidArgumentError("region larger than a block");
  RETURN_IF_ERROR(ReserveSpace(std::max<size_t>(min, 1)));
  region_ = current_->bytes.size() - current_->size;
  return std::span<uint8_t>(current_->bytes.data() + current_->size, region_);
}

Status WriteBehind::Commit(size_t n) {
  if (current_ == nullptr || n > region_) return InternalError("commit without a lent region");
  region_ = 0;
  current_->size += n;
  if (current_->size == current_->bytes.size()) SendCurrent();
  return pipe_.failure();
}

Status WriteBehind::Finish() {
  if (finished_) return pipe_.failure();
  finished_ = true;
  region_ = 0;
  SendCurrent();
  pipe_.Finish();
  thread_.join();
  return pipe_.failure();
}

}  // namespace velmorin

/*
 * Carries out AdaptiveDeflater. Write feeds input in spans counted by span_left_, and at the end
 * of each span Checkpoint closes the deflate block, judges the span with SpanPaid and moves
 * between kCompress, kStored and kProbe, calling SetLevel to change the level. Run drives deflate
 * and passes each filled part of buf_ to out_. Finish ends the stream and then Reset, which puts
 * the same z_stream back to full-level kCompress for the next entry.
 */
#include "archive/adaptive_deflater.h"

#include <zlib.h>

#include <algorithm>

namespace velmorin {

namespace {

constexpr size_t kOutBufferSize = 64 * 1024;
constexpr int kWindowBits = -15;  // raw deflate, 32 KiB window
constexpr int kMemLevel = 8;

Status ZlibError(const char* what, int rc) {
  return InternalError(std::string(what) + " failed: zlib error " + std::to_string(rc));
}

}  // namespace

void AdaptiveDeflater::ZStreamDeleter::operator()(z_stream_s* s) const {
  deflateEnd(s);
  delete s;
}

AdaptiveDeflater::AdaptiveDeflater(int level, ByteSink& out)
    : level_(level), out_(out), buf_(kOutBufferSize) {}

AdaptiveDeflater::~AdaptiveDeflater() = default;

Result<std::unique_ptr<AdaptiveDeflater>> AdaptiveDeflater::Create(int level, ByteSink& out) {
  if (level < 1 || level > 9) return InvalidArgumentError("deflate level must be 1..9");
  std::unique_ptr<AdaptiveDeflater> d(new AdaptiveDeflater(level, out));
  // zs goes into zs_ only once deflateInit2 has succeeded, because the deleter calls deflateEnd; a
  // failed init deletes it directly.
  auto* zs = new z_stream_s{};
  int rc = deflateInit2(zs, level, Z_DEFLATED, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    delete zs;
    return ZlibError("deflateInit2", rc);
  }
  d->zs_.reset(zs);
  d->StartStream();
  return d;
}

void AdaptiveDeflater::StartStream() {
  mode_ = Mode::kCompress;
  next_check_ = kFirstCheck;
  stored_run_ = kFirstStoredRun;
  stored_in_ = 0;
  StartSpan(next_check_);
}

void AdaptiveDeflater::StartSpan(uint64_t length) {
  span_left_ = length;
  span_in_start_ = zs_->total_in;
  span_out_start_ = zs_->total_out;
}

Status AdaptiveDeflater::Run(std::span<const uint8_t> data, int flush) {
  zs_->next_in = const_cast<Bytef*>(data.data());
  zs_->avail_in = static_cast<uInt>(data.size());
  for (;;) {
    zs_->next_out = buf_.data();
    zs_->avail_out = static_cast<uInt>(buf_.size());
    int rc = deflate(zs_.get(), flush);
    if (rc == Z_STREAM_ERROR) return ZlibError("deflate", rc);
    size_t produced = buf_.size() - zs_->avail_out;
    // Output is handed to out_ on every pass, so buf_ can be reused at once; an error from out_
    // ends the call.
    if (produced > 0) RETURN_IF_ERROR(out_.Write({buf_.data(), produced}));
    // With Z_FINISH a full buffer may leave trailer bytes pending, so the loop goes on until
    // deflate reports Z_STREAM_END.
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return Status::Ok();
      continue;
    }
    // Done when all input is taken and deflate left output space unused.
    if (zs_->avail_in == 0 && zs_->avail_out != 0) return Status::Ok();
  }
}

Status AdaptiveDeflater::SetLevel(int level) {
  // Callers flush with Z_BLOCK first, so the change takes effect at once;
  // the loop only guards against deflateParams wanting more output space.
  for (int attempt = 0; attempt < 4; ++attempt) {
    zs_->next_in = nullptr;
    zs_->avail_in = 0;
    zs_->next_out = buf_.data();
    zs_->avail_out = static_cast<uInt>(buf_.size());
    int rc = deflateParams(zs_.get(), level, Z_DEFAULT_STRATEGY);
    size_t produced = buf_.size() - zs_->avail_out;
    // deflateParams may emit data pending under the old level, and that output must reach out_
    // like any other.
    if (produced > 0) RETURN_IF_ERROR(out_.Write({buf_.data(), produced}));
    if (rc == Z_OK) return Status::Ok();
    if (rc != Z_BUF_ERROR) return ZlibError("deflateParams", rc);
  }
  return ZlibError("deflateParams", Z_BUF_ERROR);
}

bool AdaptiveDeflater::SpanPaid() const {
  const uint64_t in = zs_->total_in - span_in_start_;
  const uint64_t out = zs_->total_out - span_out_start_;
  // A span pays when it saved at least in/64 bytes. For example, with in = 16384 the limit is 256,
  // so it pays when out <= 16128.
  return out + in / 64 <= in;
}

Status AdaptiveDeflater::Checkpoint() {
  switch (mode_) {
    case Mode::kCompress:
    case Mode::kProbe:
      // Ending the block first makes total_out include every byte produced for this span before
      // SpanPaid measures it.
      RETURN_IF_ERROR(Run({}, Z_BLOCK));
      if (SpanPaid()) {
        if (mode_ == Mode::kProbe) {
          // A probe that paid brings the spacing back to the first values. After the doubling
          // below, the next span is 32 KiB.
          mode_ = Mode::kCompress;
          next_check_ = kFirstCheck;
          stored_run_ = kFirstStoredRun;
        }
        next_check_ = std::min(next_check_ * 2, kMaxCheck);
        StartSpan(next_check_);
      } else {
        // Only a failed probe doubles the stored run, giving 256, 512 KiB and so on up to 8 MiB. A
        // first failure from kCompress keeps 256 KiB.
        if (mode_ == Mode::kProbe) stored_run_ = std::min(stored_run_ * 2, kMaxStoredRun);
        RETURN_IF_ERROR(SetLevel(0));
        mode_ = Mode::kStored;
        StartSpan(stored_run_);
      }
      return Status::Ok();
    case Mode::kStored:
      RETURN_IF_ERROR(Run({}, Z_BLOCK));
      RETURN_IF_ERROR(SetLevel(level_));
      mode_ = Mode::kProbe;
      StartSpan(kProbe);
      return Status::Ok();
  }
  return Status::Ok();
}

Status AdaptiveDeflater::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // take is capped at span_left_ so that checkpoints fall exactly on span boundaries. For
    // example, 20000 bytes with 16384 left runs 16384, then a checkpoint, then 3616.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(data.size(), span_left_));
    RETURN_IF_ERROR(Run(data.first(take), Z_NO_FLUSH));
    // Only input taken while in kStored is counted, so probe bytes are left out.
    if (mode_ == Mode::kStored) stored_in_ += take;
    data = data.subspan(take);
    span_left_ -= take;
    if (span_left_ == 0) RETURN_IF_ERROR(Checkpoint());
  }
  return Status::Ok();
}

Status AdaptiveDeflater::Finish() {
  RETURN_IF_ERROR(Run({}, Z_FINISH));
  return Reset();
}

Status AdaptiveDeflater::Reset() {
  int rc = deflateReset(zs_.get());
  if (rc != Z_OK) return ZlibError("deflateReset", rc);
  // A fresh stream has seen no input, so this changes the level without
  // producing output.
  rc = deflateParams(zs_.get(), level_, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return ZlibError("deflateParams", rc);
  StartStream();
  return Status::Ok();
}

}  // namespace velmorin

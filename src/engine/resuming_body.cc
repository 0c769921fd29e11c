#include "engine/resuming_body.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorin {

namespace {

// The first and last byte and the whole length of a Content-Range value
// "bytes F-L/T"; false when it is not of that form.
bool ParseContentRange(std::string_view value, int64_t& first, int64_t& last, int64_t& length) {
  constexpr std::string_view kUnit = "bytes ";
  if (value.substr(0, kUnit.size()) != kUnit) return false;
  value.remove_prefix(kUnit.size());
  auto number = [&value](int64_t& out, char end) {
    const char* begin = value.data();
    auto [stop, error] = std::from_chars(begin, begin + value.size(), out);
    if (error != std::errc() || stop == begin) return false;
    value.remove_prefix(static_cast<size_t>(stop - begin));
    if (end == '\0') return value.empty();
    if (value.empty() || value.front() != end) return false;
    value.remove_prefix(1);
    return true;
  };
  return number(first, '-') && number(last, '/') && number(length, '\0');
}

}  // namespace

ResumingBody::ResumingBody(const HttpClient& client, HttpRequest request,
                           std::unique_ptr<HttpResponse> first, const CancelContextPtr& ctx,
                           ResumePolicy policy)
    : client_(client),
      request_(std::move(request)),
      ctx_(ctx),
      resume_ctx_(CancelContext::ChildOf(ctx)),
      policy_(policy),
      length_(first->content_length()),
      first_(std::move(first)),
      current_(first_.get()) {
  // Later requests go where the first one ended up (after redirects and a
  // change of scheme).
  request_.url = first_->url();
  request_.cancel = resume_ctx_;
  close_current_ = first_->Closer();
  on_cancel_ = resume_ctx_->OnCancel([this] {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  });
}

ResumingBody::~ResumingBody() {
  on_cancel_.reset();  // before the members it refers to go
}

void ResumingBody::Close() {
  std::function<void()> close_current;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    close_current = close_current_;
  }
  resume_ctx_->Cancel();
  if (close_current) close_current();
}

bool ResumingBody::Stopped() const {
  std::lock_guard lock(mutex_);
  return closed_ || resume_ctx_->IsCancelled();
}

bool ResumingBody::Pause(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, wait, [this] { return closed_ || resume_ctx_->IsCancelled(); });
  return !closed_ && !resume_ctx_->IsCancelled();
}

Result<size_t> ResumingBody::Read(std::span<uint8_t> buf) {
  while (true) {
    Result<size_t> n = current_->body().Read(buf);
    if (n.ok()) {
      position_ += static_cast<int64_t>(*n);
      return n;
    }
    // Only a cut by the network goes on; a cancel, a close or a complete
    // body never does.
    if (HttpFailureOf(n.status()) != HttpFailure::kNoResponse || ctx_->IsCancelled() || Stopped() ||
        (length_ >= 0 && position_ >= length_)) {
      return n;
    }
    const auto cut = std::chrono::steady_clock::now();
    std::chrono::milliseconds wait = policy_.first_wait;
    Try resumed = Try::kAgain;
    for (int attempt = 0; attempt < policy_.tries; ++attempt) {
      if (std::chrono::steady_clock::now() + wait > cut + policy_.deadline) break;
      if (!Pause(wait)) break;
      resumed = TryRange();
      if (resumed != Try::kAgain) break;
      wait = std::min(wait * 2, policy_.longest_wait);
    }
    if (resumed != Try::kReadingOn) {
      // A cancel meanwhile is told as such; any other end as the cut.
      if (ctx_->IsCancelled()) return ctx_->Err();
      return n.status();
    }
    ++resumes_;
  }
}

ResumingBody::Try ResumingBody::TryRange() {
  HttpRequest ranged = request_;
  if (position_ > 0) {
    ranged.headers.emplace_back("Range", "bytes=" + std::to_string(position_) + "-");
  }
  Result<std::unique_ptr<HttpResponse>> sent = client_.Send(ranged);
  if (!sent.ok()) {
    return HttpFailureOf(sent.status()) == HttpFailure::kNoResponse ? Try::kAgain : Try::kRefused;
  }
  std::unique_ptr<HttpResponse> answer = std::move(sent).value();
  if (answer->status() == 206) {
    int64_t first = 0;
    int64_t last = 0;
    int64_t length = 0;
    std::optional<std::string> range = answer->header("Content-Range");
    if (!range || !ParseContentRange(*range, first, last, length) || first != position_ ||
        (length_ >= 0 && (length != length_ || last != length_ - 1))) {
      return Try::kRefused;  // not the rest of this body
    }
  } else if (answer->status() == 200 && position_ == 0) {
    if (length_ >= 0 && answer->content_length() != length_) return Try::kRefused;
    length_ = answer->content_length();
  } else if (answer->status() == 200) {
    // Whole again: only the same length can be the same body.
    if (length_ < 0 || answer->content_length() != length_) return Try::kRefused;
    std::vector<uint8_t> skipped(64 * 1024);
    for (int64_t left = position_; left > 0;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(left, skipped.size()));
      Result<size_t> n = answer->body().Read(std::span<uint8_t>(skipped.data(), want));
      if (!n.ok()) {
        return HttpFailureOf(n.status()) == HttpFailure::kNoResponse ? Try::kAgain : Try::kRefused;
      }
      if (*n == 0) return Try::kRefused;
      left -= static_cast<int64_t>(*n);
    }
  } else if (answer->status() == 404) {
    // Gone, or still held by the request that was cut: the server lets go
    // of that one only once it has noticed the cut. Tried again while the
    // tries last.
    return Try::kAgain;
  } else {
    return Try::kRefused;
  }
  std::lock_guard lock(mutex_);
  if (closed_) return Try::kRefused;
  close_current_ = answer->Closer();
  later_ = std::move(answer);  // the answer before, if any, is done with
  current_ = later_.get();
  return Try::kReadingOn;
}

}  // namespace velmorin

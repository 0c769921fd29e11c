// ResumingBody: the body of a download's response that goes on by itself
// when the network cuts it. A read that fails because the connection was
// lost (reset, closed before the declared end, a time limit) asks the server
// for the rest with "Range: bytes=N-", N being the number of bytes already
// handed on, and reads on from the answer, so whatever reads from it sees one
// unbroken stream: the same bytes, counted once.
//
// What an answer to the ranged request may be:
//   206 with Content-Range "bytes N-(T-1)/T" for this body's N and length T:
//       read on.
//   200 (a server that serves no ranges) with the whole body's length: its
//       first N bytes are read and dropped, then it reads on. Sound, as the
//       bytes are those of the same container, and anything else fails the
//       authentication of its chunks downstream. Before the first byte (a
//       first answer cut inside its head) the request goes again without a
//       range, and its 200 is simply read.
//   404: the transfer is gone, or the server still holds it for the request
//       that was cut (it lets go once it notices the cut): tried again.
//   anything else (416, ...): no more tries; the read fails with the error
//       of the cut.
// A request without an answer, or an answer cut again before it has brought
// anything, counts as a failed try. Tries are bounded in number and by a
// deadline counted from the cut, with a doubling wait between them.
//
// A cancel of the download's context is never resumed: every read fails at
// once, a wait between tries ends within milliseconds, and so does a ranged
// request in flight. Close() does the same from any thread.
// Thread-safety: one reading thread; Close() and the closer from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/byte_stream.h"
#include "base/cancel_context.h"
#include "base/status.h"
#include "engine/resume_policy.h"
#include "net/http_client.h"

namespace velmorin {

class ResumingBody : public ByteSource {
 public:
  // Reads `first`, the 200 answer to `request` (GET), whose context must be
  // `ctx`; `client` (not owned) sends the ranged requests and must outlive
  // this object.
  ResumingBody(const HttpClient& client, HttpRequest request, std::unique_ptr<HttpResponse> first,
               const CancelContextPtr& ctx, ResumePolicy policy);
  ResumingBody(const ResumingBody&) = delete;
  ResumingBody& operator=(const ResumingBody&) = delete;
  ~ResumingBody() override;

  // The first answer, for its status and headers.
  const HttpResponse& first() const { return *first_; }

  Result<size_t> Read(std::span<uint8_t> buf) override;

  // Ends reading and resuming for good: a blocked read or wait returns at
  // once, and every later read fails with HttpResponseClosed().
  void Close();
  // A function that does what Close() does, callable from any thread while
  // this object lives.
  std::function<void()> Closer() {
    return [this] { Close(); };
  }

  // Bytes handed on so far, and how many times the body went on after a cut.
  int64_t position() const { return position_; }
  int resumes() const { return resumes_; }

 private:
  // What one ranged request came to.
  enum class Try {
    kReadingOn,  // `current_` reads on from position_
    kAgain,      // no answer, or one cut before it brought anything
    kRefused,    // an answer that cannot go on: no more tries
  };
  Try TryRange();
  // Waits `wait` unless closed or cancelled first; false then.
  bool Pause(std::chrono::milliseconds wait);
  bool Stopped() const;

  const HttpClient& client_;
  HttpRequest request_;
  const CancelContextPtr ctx_;
  // The ranged requests run under a context of their own, which Close()
  // cancels, so that a request waiting for its answer ends too.
  const CancelContextPtr resume_ctx_;
  const ResumePolicy policy_;
  int64_t length_;  // of the whole body; -1 while not declared

  std::unique_ptr<HttpResponse> first_;
  std::unique_ptr<HttpResponse> later_;  // the answer read since the last cut
  HttpResponse* current_ = nullptr;
  int64_t position_ = 0;
  int resumes_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool closed_ = false;                  // guarded by mutex_
  std::function<void()> close_current_;  // guarded by mutex_
  std::unique_ptr<CancelContext::Callback> on_cancel_;
};

}  // namespace velmorin

// HttpClient: the program's HTTP client (http and https only) for the
// transfer server and the update manifest.
//
// Send() returns as soon as the head of the final response is in (redirects
// are followed, up to 10); the body is then read through HttpResponse::body()
// while the request keeps running, so nothing is held in memory whole. A
// request may carry a body that is pulled from a ByteSource while it is sent,
// without a declared length (chunked on HTTP/1.1), and a cancellation
// context: cancelling it aborts a connect, a send, the wait for the answer or
// a body read at once (the blocked call returns within a few milliseconds).
//
// Errors of Send(), by code:
//   kInvalidArgument  the request cannot be built (malformed URL, method)
//   kCancelled        the request's context was cancelled: exactly
//                     CancelContext::ContextCancelled()
//   kIoError          the request body's source failed; the message carries
//                     the source's own message
//   kUnavailable      no response: a URL whose scheme is not http or https
//                     (also on a redirect), name resolution, connect, TLS,
//                     a time limit, a broken or refused exchange
// HttpFailureOf() maps an error to these kinds.
//
// Thread-safety: an HttpClient is an immutable value; Send() may be called
// from several threads at once. An HttpResponse belongs to one thread, except
// Close() and the function from Closer(), which any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_stream.h"
#include "base/cancel_context.h"
#include "base/status.h"

namespace velmorin {

class HttpTransfer;

// Where connections come from.
enum class HttpTransport {
  // Connections are kept after a request that was read to its end and reused
  // by later requests on this transport; proxies come from the environment
  // (http_proxy, https_proxy, all_proxy, no_proxy).
  kDefault,
  // Every request opens a connection of its own and closes it afterwards;
  // no proxy is consulted.
  kIsolated,
};

struct HttpClientOptions {
  // Limit of a whole request: connecting, redirects, the answer and reading
  // the body. Zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Limit until the head of the final response has arrived; reading the
  // body is not bounded by it. Zero: no limit.
  std::chrono::milliseconds answer_timeout{0};
  HttpTransport transport = HttpTransport::kDefault;
  // PEM file of the certificates to trust instead of the system's store
  // (used by tests with their own certificate authority). Empty: the
  // system's store. Certificates and host names are always verified.
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  // Extra request headers, sent as given. An empty value removes a header
  // that the HTTP library would add by itself.
  std::vector<std::pair<std::string, std::string>> headers;
  // POST only, may be null (an empty body). Read on the thread that drives
  // the request (Send() and the reads of the response body), in blocks of at
  // most 32 768 bytes, until it answers 0; sent without a declared length.
  // Not owned; it must outlive the response. Its Read() should not block for
  // long: a cancel takes effect only after it returns.
  ByteSource* body = nullptr;
  // May be null. Cancelling it aborts the request and every later read of
  // its response body.
  CancelContextPtr cancel;
};

// What kind of failure an error of Send() or of a body read is.
enum class HttpFailure {
  kNone,        // OK
  kBadRequest,  // the request could not be built
  kCancelled,   // the request's context was cancelled
  kClosed,      // the response was closed with Close()
  kBodySource,  // the request body's source failed
  kNoResponse,  // no (complete) answer from the network
};
HttpFailure HttpFailureOf(const Status& status);

// The error of a body read after Close(); compared with Status::SameAs.
const Status& HttpResponseClosed();

// The final response of a request. Destroying it aborts what is left of the
// transfer (the connection is then closed, not reused).
class HttpResponse {
 public:
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  // Status code of the final response (after redirects).
  int status() const;
  // The URL of the final response.
  const std::string& url() const;
  // True when the final response arrived over TLS (its URL is https).
  bool tls() const;
  // The first value of header `name` (any letter case) of the final
  // response, trimmed; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The declared body length, or -1 when the response declares none.
  int64_t content_length() const;
  // Whether the request's body had been sent to its end before the head of
  // this response arrived; true for a request without a body. A server or
  // proxy may answer early, while the body is still being sent (or before it
  // read any of it), and drop the rest: such an answer is no answer to the
  // whole request.
  bool request_body_sent() const;

  // The body, read as it arrives. Read() answers 0 at its end. A connection
  // lost before the declared end is an error (kNoResponse), never a short
  // end. After a cancel of the request's context every read fails with
  // CancelContext::ContextCancelled(); after Close() with HttpResponseClosed().
  ByteSource& body();

  // Appends at most `max` bytes of the body to `out` and stops there, even
  // when the body goes on. Answers the error that ended the read early, if
  // any; the bytes read before it stay in `out`.
  Status ReadBodyAtMost(size_t max, std::string& out);

  // Closes the body: a read blocked on another thread fails at once, and
  // every later read fails. Any thread; repeated calls do nothing more.
  void Close();

  // A function that does what Close() does and may be called from any
  // thread at any time, also after the response is gone (then it does
  // nothing).
  std::function<void()> Closer() const;

 private:
  friend class HttpClient;
  explicit HttpResponse(std::unique_ptr<HttpTransfer> transfer);

  std::unique_ptr<HttpTransfer> transfer_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // Sends `request` and waits for the head of the final response. See the
  // top of this file for the errors.
  Result<std::unique_ptr<HttpResponse>> Send(const HttpRequest& request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace velmorin

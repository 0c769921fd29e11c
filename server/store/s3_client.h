// S3Client: signed HTTP requests to one bucket of an S3-compatible object
// store, over libcurl. Connections are kept open and reused across calls.
// Thread-safety: Send may be called from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/status.h"
#include "server/store/s3_signer.h"

namespace velmorin::server {

struct S3Settings {
  std::string endpoint;  // "http://host:port" or "https://host"
  std::string bucket;
  S3Credentials credentials;
};

// An endpoint split into what a request needs: the origin to connect to
// ("https://h:8443"), the Host header as the store checks it in the
// signature (without the port when it is the scheme's default, as HTTP
// clients send it) and a path prefix before the bucket ("" or "/s3").
struct S3Endpoint {
  std::string origin;
  std::string host;
  std::string path_prefix;
};
S3Endpoint ParseS3Endpoint(const std::string& endpoint);

struct S3Request {
  std::string method = "GET";
  std::string key;  // object key; empty: the bucket itself
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::span<const uint8_t> body;
  // Hash the body into the signature (small bodies); data bodies go
  // unsigned, the containers carry their own authentication.
  bool sign_body = false;
  // For calls that may safely run twice: one that fails for now (see
  // S3Retryable) is sent again after a pause while this lasts, unless a
  // sink has received bytes of it. Zero: sent once.
  std::chrono::milliseconds retry_for{0};
  // The longest one attempt may take, for small requests; zero: no limit
  // beyond the store falling silent.
  std::chrono::milliseconds attempt_timeout{0};
  // With a sink: the one status whose body feeds it (a ranged read must not
  // take a whole object from a store that ignores the range); zero: any 2xx.
  long sink_status = 0;
};

struct S3Response {
  long status = 0;
  std::string body;                            // unless a sink took it
  std::map<std::string, std::string> headers;  // names in lower case
  std::string Header(const std::string& name) const;
};

// Receives a response body piece by piece (only for 2xx answers); false
// stops the transfer.
using S3BodySink = std::function<bool(std::span<const uint8_t>)>;

class S3Client {
 public:
  explicit S3Client(S3Settings settings);
  ~S3Client();
  S3Client(const S3Client&) = delete;
  S3Client& operator=(const S3Client&) = delete;

  // Sends `request`. UnavailableError when the store cannot be reached or
  // the exchange breaks off; otherwise the answer, whatever its status.
  // With `sink`, a successful answer's body goes there instead of into
  // S3Response::body, and a false from it ends in CancelledError.
  // Sent again as `request.retry_for` allows.
  Result<S3Response> Send(const S3Request& request, const S3BodySink& sink = nullptr);

  const S3Settings& settings() const { return settings_; }

 private:
  // One attempt; `delivered` tells whether the sink received bytes.
  Result<S3Response> SendOnce(const S3Request& request, const S3BodySink& sink,
                              std::chrono::milliseconds timeout, bool* delivered);
  void* TakeHandle();
  void ReturnHandle(void* handle);

  const S3Settings settings_;
  const S3Signer signer_;
  const S3Endpoint endpoint_;
  std::mutex mutex_;
  std::vector<void*> idle_;  // guarded by mutex_; CURL easy handles
};

// True when the outcome of a call is worth another attempt: no answer, a
// 5xx, 429 or 408, or a write that met a concurrent one (409
// ConditionalRequestConflict or OperationAborted).
bool S3Retryable(const Result<S3Response>& outcome);

// True when a call failed because the store refused the connection: the
// request cannot have reached it.
bool S3NotReached(const Status& status);

// The error status for an answer that is not the expected one: what
// S3Retryable names is unavailable for now (503), the rest an error.
Status S3Error(const std::string& what, const S3Response& response);

// The text of the first <name>…</name> element at or after `from` in
// `xml`; `from` moves past it. Empty when there is none.
std::string XmlValue(const std::string& xml, const std::string& name, size_t* from = nullptr);

}  // namespace velmorin::server

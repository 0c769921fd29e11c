// S3Client: signed HTTP requests to one bucket of an S3-compatible object
// store, over libcurl. Connections are kept open and reused across calls.
// Thread-safety: Send may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/status.h"
#include "server/s3_signer.h"

namespace velmorin::server {

struct S3Settings {
  std::string endpoint;  // "http://host:port" or "https://host"
  std::string bucket;
  S3Credentials credentials;
};

struct S3Request {
  std::string method = "GET";
  std::string key;  // object key; empty: the bucket itself
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;
  std::span<const uint8_t> body;
  // Hash the body into the signature (small bodies); data bodies go
  // unsigned, the containers carry their own authentication.
  bool sign_body = false;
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
  Result<S3Response> Send(const S3Request& request, const S3BodySink& sink = nullptr);

  const S3Settings& settings() const { return settings_; }

 private:
  void* TakeHandle();
  void ReturnHandle(void* handle);

  const S3Settings settings_;
  const S3Signer signer_;
  std::string host_;  // the Host header: host[:port] of the endpoint
  std::mutex mutex_;
  std::vector<void*> idle_;  // guarded by mutex_; CURL easy handles
};

// The error status for an answer that is not the expected one: 5xx and 429
// mean the store is unavailable for now.
Status S3Error(const std::string& what, const S3Response& response);

// The text of the first <name>…</name> element at or after `from` in
// `xml`; `from` moves past it. Empty when there is none.
std::string XmlValue(const std::string& xml, const std::string& name, size_t* from = nullptr);

}  // namespace velmorin::server

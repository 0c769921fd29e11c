// HttpTransfer: one request on a libcurl multi handle, driven by the thread
// that owns it. Internal to the HTTP client (see http_client.h for the
// behaviour that callers see).
//
// The owning thread runs curl_multi_perform/curl_multi_poll inside
// AwaitHead() and Read(). Within Read(), curl's writes go straight into the
// caller's buffer; what does not fit there is kept (at most one curl write,
// kReceiveBuffer bytes), and while it is kept the transfer's receiving side
// is paused.
// Cancelling the request's context or Close() set a flag and call
// curl_multi_wakeup, which ends a pending curl_multi_poll at once.
// Thread-safety: one owning thread; Close() and the closer from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_stream.h"
#include "base/cancel_context.h"
#include "base/status.h"
#include "net/curl_ptr.h"
#include "net/http_client.h"

namespace velmorin {

// Flags and the wake-up shared with other threads. Outlives the transfer
// when a closer holds it.
struct TransferSignals {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> closed{false};
  std::mutex mutex;
  CURLM* multi = nullptr;  // guarded by mutex; null once the transfer is gone

  void Wake() {
    std::lock_guard<std::mutex> lock(mutex);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
};

class HttpTransfer : public ByteSource {
 public:
  // Checks the request and prepares the transfer; nothing is sent yet.
  static Result<std::unique_ptr<HttpTransfer>> Create(const HttpClientOptions& options,
                                                      const HttpRequest& request);
  ~HttpTransfer() override;

  // Drives the transfer until the head of the final response is in.
  Status AwaitHead();

  // The response body (see HttpResponse::body()).
  Result<size_t> Read(std::span<uint8_t> buf) override;

  void Close();
  std::shared_ptr<TransferSignals> signals() const { return signals_; }

  int status() const { return status_; }
  const std::string& url() const { return url_; }
  bool tls() const { return tls_; }
  std::optional<std::string> header(std::string_view name) const;
  int64_t content_length() const { return content_length_; }
  bool request_body_sent() const { return body_sent_before_head_; }

 private:
  HttpTransfer() = default;

  static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
  static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
  static size_t ReadCallback(char* data, size_t size, size_t count, void* self);

  Status Configure(const HttpClientOptions& options, const HttpRequest& request,
                   const std::string& url);
  void OnHeaderLine(std::string_view line);
  void CompleteHead(int status, std::vector<std::pair<std::string, std::string>> headers);
  size_t OnBody(const char* data, size_t size);
  size_t OnUploadRead(char* data, size_t size);

  // One round of curl_multi_perform and its messages.
  void Perform();
  // Waits for socket activity, a curl timer or a wake-up, at most `limit`.
  void Poll(std::chrono::milliseconds limit);
  // Request body bytes libcurl has sent so far (0 when it cannot say).
  curl_off_t BodyBytesSent() const;
  // Status for the abort flags, OK while neither is set.
  Status AbortStatus() const;
  // Records the first error and stops the transfer; answers the error.
  Status Fail(Status error);
  Status ErrorForCurlResult(CURLcode code) const;
  void Detach();

  // Declared in destruction order's reverse: the cancel registration goes
  // first, then the easy handle leaves the multi handle.
  std::shared_ptr<TransferSignals> signals_ = std::make_shared<TransferSignals>();
  CurlMultiPtr multi_;
  CurlEasyPtr easy_;
  CurlSlistPtr header_list_;
  bool attached_ = false;     // easy_ is in multi_
  bool reuse_multi_ = false;  // multi_ goes back to the pool when clean
  std::unique_ptr<CancelContext::Callback> on_cancel_;
  CancelContextPtr cancel_;
  std::chrono::milliseconds answer_timeout_{0};
  char error_buffer_[CURL_ERROR_SIZE] = {};

  // Request body.
  ByteSource* upload_ = nullptr;
  Status upload_error_;
  curl_off_t upload_produced_ = 0;  // bytes handed to libcurl
  // The read callback has answered the end: libcurl asks for more only once
  // it has sent what it was given before.
  bool upload_ended_ = false;

  // Head of the response block that is being received.
  int block_status_ = 0;
  bool block_redirects_ = false;
  std::vector<std::pair<std::string, std::string>> block_headers_;

  // Head of the final response.
  bool head_complete_ = false;
  int status_ = 0;
  std::string url_;
  bool tls_ = false;
  int64_t content_length_ = -1;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool body_sent_before_head_ = false;

  // The caller's buffer during a Read(): curl's writes are copied into its
  // first direct_size_ bytes.
  std::span<uint8_t> direct_;
  size_t direct_size_ = 0;

  // Body handed over by curl, not yet read.
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
  bool recv_paused_ = false;

  bool done_ = false;  // curl finished or the transfer was stopped
  Status error_;       // first failure; sticky
};

}  // namespace velmorin

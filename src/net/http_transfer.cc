#include "net/http_transfer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/text_util.h"
#include "net/curl_memory.h"
#include "net/poll_wait.h"

namespace velmorin {

namespace {

constexpr size_t kUploadBlock = size_t{256} << 10;
constexpr long kMaxRedirects = 10;
constexpr size_t kIdleMultiHandles = 4;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &CurlMalloc, &CurlFree, &CurlRealloc, &CurlStrdup,
                         &CurlCalloc);
  });
}

// Multi handles of the default transport that finished a clean request; each
// keeps its connection cache, so a later request can reuse a connection.
// Libcurl cannot share one connection cache between threads, so every
// request takes a whole multi handle for itself.
class IdleMultiPool {
 public:
  CurlMultiPtr Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.empty()) return nullptr;
    CurlMultiPtr multi = std::move(idle_.back());
    idle_.pop_back();
    return multi;
  }
  void Give(CurlMultiPtr multi) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kIdleMultiHandles) idle_.push_back(std::move(multi));
  }

 private:
  std::mutex mutex_;
  std::vector<CurlMultiPtr> idle_;  // guarded by mutex_
};

IdleMultiPool& DefaultPool() {
  static auto* pool = new IdleMultiPool();  // lives for the process
  return *pool;
}

// The scheme of `url` as RFC 3986 defines it (letter, then letters, digits,
// "+", "-", "."; then ":"), or empty.
std::string_view SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return {};
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return url.substr(0, colon);
}

int64_t ParseContentLength(const std::vector<std::pair<std::string, std::string>>& headers) {
  int64_t length = -1;
  for (const auto& [name, value] : headers) {
    if (EqualsIgnoreAsciiCase(name, "transfer-encoding")) return -1;
    if (EqualsIgnoreAsciiCase(name, "content-length") && length < 0) {
      int64_t parsed = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (ec == std::errc() && end == value.data() + value.size() && parsed >= 0) length = parsed;
    }
  }
  return length;
}

}  // namespace

Result<std::unique_ptr<HttpTransfer>> HttpTransfer::Create(const HttpClientOptions& options,
                                                           const HttpRequest& request) {
  GlobalInit();
  if (request.method != "GET" && request.method != "POST") {
    return InvalidArgumentError("unsupported method " + request.method);
  }
  if (request.method == "GET" && request.body != nullptr) {
    return InvalidArgumentError("a GET request has no body");
  }
  // Only http and https are spoken. A URL without one of them gets no answer
  // rather than a guessed scheme.
  std::string_view scheme = SchemeOf(request.url);
  if (!EqualsIgnoreAsciiCase(scheme, "http") && !EqualsIgnoreAsciiCase(scheme, "https")) {
    return UnavailableError("unsupported protocol scheme \"" + std::string(scheme) + "\"");
  }
  CurlUrlPtr parsed(curl_url());
  if (!parsed) return InternalError("out of memory");
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0);
      uc != CURLUE_OK) {
    return InvalidArgumentError(std::string("invalid URL: ") + curl_url_strerror(uc));
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) {
    return InvalidArgumentError("invalid URL");
  }
  CurlStringPtr normalized(raw);

  std::unique_ptr<HttpTransfer> transfer(new HttpTransfer());
  RETURN_IF_ERROR(transfer->Configure(options, request, normalized.get()));
  return transfer;
}

Status HttpTransfer::Configure(const HttpClientOptions& options, const HttpRequest& request,
                               const std::string& url) {
  easy_.reset(curl_easy_init());
  if (!easy_) return InternalError("curl_easy_init failed");
  if (options.transport == HttpTransport::kDefault) {
    multi_ = DefaultPool().Take();
    reuse_multi_ = true;
  }
  if (!multi_) multi_.reset(curl_multi_init());
  if (!multi_) return InternalError("curl_multi_init failed");
  answer_timeout_ = options.answer_timeout;

  CURL* e = easy_.get();
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  // An aborted name resolution leaves its thread to finish on its own rather
  // than waiting for it: a resolver that does not answer would otherwise
  // hold a cancel for seconds.
  set(curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer_));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransfer::HeaderCallback));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, this));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransfer::WriteCallback));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, this));
  if (long bytes = ReceiveBufferBytes(); bytes > 0) {
    set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, bytes));
  }
  if (long bytes = UploadBufferBytes(); bytes > 0) {
    set(curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, bytes));
  }
  if (options.timeout.count() > 0) {
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count())));
  }
  if (!options.ca_file.empty()) {
    // Only this file: the built-in certificate folder is dropped as well.
    set(curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str()));
    set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
  }
  if (options.transport == HttpTransport::kIsolated) {
    set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
    set(curl_easy_setopt(e, CURLOPT_PROXY, ""));  // empty: no proxy, environment ignored
  }
  if (request.method == "POST") {
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    if (request.body != nullptr) {
      // No declared size: libcurl sends the body chunked on HTTP/1.1.
      upload_ = request.body;
      set(curl_easy_setopt(e, CURLOPT_READFUNCTION, &HttpTransfer::ReadCallback));
      set(curl_easy_setopt(e, CURLOPT_READDATA, this));
    } else {
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, ""));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L));
    }
  }
  // No "Expect: 100-continue" round trip before a body.
  bool list_ok = CurlSlistAppend(header_list_, "Expect:");
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ":" : name + ": " + value;
    list_ok = list_ok && CurlSlistAppend(header_list_, line.c_str());
  }
  if (!list_ok) return InternalError("out of memory");
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list_.get()));
  if (!ok) return InternalError("curl_easy_setopt failed");

  if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
    return InternalError("curl_multi_add_handle failed");
  }
  attached_ = true;
  {
    std::lock_guard<std::mutex> lock(signals_->mutex);
    signals_->multi = multi_.get();
  }
  cancel_ = request.cancel;
  if (cancel_) {
    std::shared_ptr<TransferSignals> signals = signals_;
    on_cancel_ = cancel_->OnCancel([signals] {
      signals->cancelled = true;
      signals->Wake();
    });
  }
  return Status::Ok();
}

HttpTransfer::~HttpTransfer() {
  on_cancel_.reset();  // waits for a cancel callback running on another thread
  {
    std::lock_guard<std::mutex> lock(signals_->mutex);
    signals_->multi = nullptr;
  }
  bool clean = done_ && error_.ok() && !signals_->closed && !signals_->cancelled;
  Detach();
  easy_.reset();
  if (reuse_multi_ && clean && multi_) DefaultPool().Give(std::move(multi_));
}

void HttpTransfer::Detach() {
  if (attached_) {
    curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
  }
}

size_t HttpTransfer::HeaderCallback(char* data, size_t size, size_t count, void* self) {
  try {
    static_cast<HttpTransfer*>(self)->OnHeaderLine(std::string_view(data, size * count));
  } catch (...) {
    return 0;  // makes libcurl fail the transfer
  }
  return size * count;
}

size_t HttpTransfer::WriteCallback(char* data, size_t size, size_t count, void* self) {
  try {
    return static_cast<HttpTransfer*>(self)->OnBody(data, size * count);
  } catch (...) {
    return 0;
  }
}

size_t HttpTransfer::ReadCallback(char* data, size_t size, size_t count, void* self) {
  auto* transfer = static_cast<HttpTransfer*>(self);
  try {
    return transfer->OnUploadRead(data, size * count);
  } catch (const std::exception& e) {
    transfer->upload_error_ = InternalError(e.what());
  } catch (...) {
    transfer->upload_error_ = InternalError("request body failed");
  }
  return CURL_READFUNC_ABORT;
}

void HttpTransfer::OnHeaderLine(std::string_view line) {
  if (head_complete_) return;  // trailers after a chunked body
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 200 OK" or "HTTP/2 200": a new response block begins.
    block_status_ = 0;
    block_redirects_ = false;
    block_headers_.clear();
    size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), block_status_);
    }
    return;
  }
  if (line.empty()) {
    // End of a block. Informational answers (1xx) are followed by the real
    // one; a 3xx with a Location is followed by libcurl, which then sends the
    // next request.
    if (block_status_ >= 200 && !block_redirects_) {
      CompleteHead(block_status_, std::move(block_headers_));
    }
    return;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(TrimSpace(line.substr(0, colon)));
  std::string value(TrimSpace(line.substr(colon + 1)));
  if (block_status_ >= 300 && block_status_ < 400 && EqualsIgnoreAsciiCase(name, "location") &&
      !value.empty()) {
    block_redirects_ = true;
  }
  block_headers_.emplace_back(std::move(name), std::move(value));
}

void HttpTransfer::CompleteHead(int status,
                                std::vector<std::pair<std::string, std::string>> headers) {
  head_complete_ = true;
  status_ = status;
  // The end was answered and every byte handed over has gone out (the
  // count includes the chunks' framing where libcurl counts it).
  body_sent_before_head_ =
      upload_ == nullptr || (upload_ended_ && BodyBytesSent() >= upload_produced_);
  headers_ = std::move(headers);
  content_length_ = ParseContentLength(headers_);
  char* effective = nullptr;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK &&
      effective != nullptr) {
    url_ = effective;
  }
  tls_ = StartsWithIgnoreAsciiCase(url_, "https://");
}

size_t HttpTransfer::OnBody(const char* text, size_t size) {
  // As bytes: a copy between equal element types is one block move, not a
  // loop over single bytes.
  const auto* data = reinterpret_cast<const uint8_t*>(text);
  const size_t held = pending_.size() - pending_pos_;
  if (held > 0 && held + size > ReceiveHoldBytes()) {
    recv_paused_ = true;  // libcurl keeps the block and hands it over again
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!head_complete_) {
    long code = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
    CompleteHead(static_cast<int>(code), std::move(block_headers_));
  }
  if (held > 0) {
    // Behind the bytes already held; the caller's buffer is full.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pending_pos_));
    pending_pos_ = 0;
    pending_.insert(pending_.end(), data, data + size);
    return size;
  }
  size_t taken = 0;
  if (direct_size_ < direct_.size()) {
    taken = std::min(size, direct_.size() - direct_size_);
    std::memcpy(direct_.data() + direct_size_, data, taken);
    direct_size_ += taken;
  }
  pending_.assign(data + taken, data + size);
  pending_pos_ = 0;
  return size;
}

size_t HttpTransfer::OnUploadRead(char* data, size_t size) {
  const size_t want = std::min(size, UploadFillBytes());
  size_t filled = 0;
  while (filled < want) {
    if (signals_->cancelled || signals_->closed) return CURL_READFUNC_ABORT;
    const size_t ask = std::min(want - filled, kUploadBlock);
    Result<size_t> n =
        upload_->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(data) + filled, ask));
    if (!n.ok()) {
      upload_error_ = n.status();
      return CURL_READFUNC_ABORT;
    }
    filled += *n;
    if (*n < ask) break;  // the end, or nothing more at hand
  }
  upload_produced_ += static_cast<curl_off_t>(filled);
  if (filled == 0) upload_ended_ = true;
  return filled;
}

void HttpTransfer::Perform() {
  if (done_) return;
  int running = 0;
  CURLMcode mc = curl_multi_perform(multi_.get(), &running);
  if (mc != CURLM_OK) {
    (void)Fail(InternalError(std::string("curl_multi_perform: ") + curl_multi_strerror(mc)));
    return;
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_.get()) continue;
    CURLcode result = msg->data.result;
    if (result != CURLE_OK) {
      (void)Fail(ErrorForCurlResult(result));
    } else {
      done_ = true;
      if (!head_complete_) {
        long code = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &code);
        if (code <= 0) {
          (void)Fail(UnavailableError("no response"));
        } else {
          CompleteHead(static_cast<int>(code), std::move(block_headers_));
        }
      }
    }
  }
}

void HttpTransfer::Poll(std::chrono::milliseconds limit) {
  int ms = static_cast<int>(std::clamp<int64_t>(limit.count(), 0, MaxPollWait().count()));
  curl_multi_poll(multi_.get(), nullptr, 0, ms, nullptr);
}

curl_off_t HttpTransfer::BodyBytesSent() const {
  curl_off_t sent = 0;
  if (curl_easy_getinfo(easy_.get(), CURLINFO_SIZE_UPLOAD_T, &sent) != CURLE_OK) return 0;
  return sent;
}

Status HttpTransfer::AbortStatus() const {
  if (signals_->closed) return HttpResponseClosed();
  if (signals_->cancelled) return CancelContext::ContextCancelled();
  return Status::Ok();
}

Status HttpTransfer::Fail(Status error) {
  if (error_.ok()) error_ = std::move(error);
  if (!done_) {
    done_ = true;
    Detach();  // aborts the transfer; its connection is closed
  }
  return error_;
}

Status HttpTransfer::ErrorForCurlResult(CURLcode code) const {
  if (signals_->cancelled) return CancelContext::ContextCancelled();
  if (!upload_error_.ok()) return IoError("request body: " + upload_error_.message());
  std::string detail = error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(code);
  return UnavailableError(detail);
}

Status HttpTransfer::AwaitHead() {
  using Clock = std::chrono::steady_clock;
  const bool bounded = answer_timeout_.count() > 0;
  const Clock::time_point deadline = Clock::now() + answer_timeout_;
  while (true) {
    if (Status abort = AbortStatus(); !abort.ok()) return Fail(abort);
    const curl_off_t sent_before = BodyBytesSent();
    Perform();
    if (!error_.ok()) return error_;
    if (head_complete_) return Status::Ok();
    // A round that sent request body found the socket writable: the next
    // one most likely does too, so it goes without waiting. (libcurl checks
    // the socket itself; a full socket takes nothing and the next round
    // waits, so this never spins.)
    const bool sent = upload_ != nullptr && BodyBytesSent() > sent_before;
    std::chrono::milliseconds limit = MaxPollWait();
    if (bounded) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        return Fail(UnavailableError("no answer within " + std::to_string(answer_timeout_.count()) +
                                     " ms"));
      }
      limit = std::min(limit, left);
    }
    if (!sent) Poll(limit);
  }
}

Result<size_t> HttpTransfer::Read(std::span<uint8_t> buf) {
  while (true) {
    if (Status abort = AbortStatus(); !abort.ok()) return Fail(abort);
    if (pending_pos_ < pending_.size()) {
      size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
      std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      return n;
    }
    if (!error_.ok()) return error_;
    if (done_) return size_t{0};
    if (buf.empty()) return size_t{0};
    // What curl hands over now goes straight into `buf`: the block it kept
    // while paused, then whatever the socket has.
    direct_ = buf;
    direct_size_ = 0;
    Status resumed;
    if (recv_paused_) {
      recv_paused_ = false;
      if (curl_easy_pause(easy_.get(), CURLPAUSE_CONT) != CURLE_OK) {
        resumed = InternalError("curl_easy_pause failed");
      }
    }
    if (resumed.ok() && direct_size_ < direct_.size()) Perform();
    const size_t got = direct_size_;
    direct_ = {};
    direct_size_ = 0;
    if (!resumed.ok()) return Fail(resumed);
    if (got > 0) return got;
    if (pending_pos_ < pending_.size() || done_ || recv_paused_) continue;
    Poll(MaxPollWait());
  }
}

void HttpTransfer::Close() {
  signals_->closed = true;
  signals_->Wake();
}

std::optional<std::string> HttpTransfer::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (EqualsIgnoreAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace velmorin

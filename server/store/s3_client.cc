/*
 * Sends signed requests to the object store through libcurl easy handles kept in an idle pool.
 * Send loops over SendOnce under a RetryBudget and shapes each attempt's timeout to the time left.
 * SendOnce builds the signing input, URL and header list, wires an Exchange into libcurl's
 * callbacks, and returns the handle to the pool only after a clean exchange. ReadHeader and
 * WriteBody fill the S3Response or route a data body to the sink. S3Retryable and S3NotReached
 * classify outcomes, and S3Error turns answers into statuses.
 */
#include "server/store/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "server/store/retry_policy.h"

namespace velmorin::server {
namespace {

// Marks a refused connection. S3NotReached recognises such a status by this prefix, so the message
// must start with exactly this text.
constexpr char kNotReached[] = "object store: not reached: ";

// State shared by the three callbacks of one exchange: the upload body and how much of it went
// out, the response being filled, the sink with its status filter, and whether the sink got bytes
// or stopped the transfer.
struct Exchange {
  std::span<const uint8_t> body;
  size_t sent = 0;
  S3Response* response = nullptr;
  const S3BodySink* sink = nullptr;
  bool sink_stopped = false;
  long sink_status = 0;
  bool delivered = false;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  // Returning 0 once the whole body is sent tells libcurl the upload is finished.
  size_t n = std::min(size * count, exchange->body.size() - exchange->sent);
  std::memcpy(buffer, exchange->body.data() + exchange->sent, n);
  exchange->sent += n;
  return n;
}

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // ReadHeader has parsed the status line before any body bytes arrive. With sink_status set, only
  // that exact status feeds the sink: for example, 206 for a ranged read, while a 200 whole object
  // falls into the capped body. Otherwise any 2xx feeds the sink.
  const long status = exchange->response->status;
  const bool is_data =
      exchange->sink_status != 0 ? status == exchange->sink_status : status / 100 == 2;
  // An empty std::function counts as no sink.
  if (exchange->sink != nullptr && *exchange->sink && is_data) {
    exchange->delivered = true;
    if (!(*exchange->sink)(std::span<const uint8_t>(reinterpret_cast<uint8_t*>(data), n))) {
      exchange->sink_stopped = true;
      // Returning fewer bytes than given makes libcurl abort with an error. sink_stopped lets
      // SendOnce report that as a cancellation rather than as unavailability.
      return 0;
    }
    return n;
  }
  // Answers other than the data are small; cap them anyway.
  if (exchange->response->body.size() < (1 << 20)) exchange->response->body.append(data, n);
  return n;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue, say) starts a new answer.
    exchange->response->headers.clear();
    size_t space = line.find(' ');
    // atol skips the leading space and stops at the next one, so "HTTP/1.1 206 Partial Content"
    // gives 206. A line without a space leaves the status at 0.
    exchange->response->status = space == std::string::npos ? 0 : std::atol(line.c_str() + space);
    return n;
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the headers, are skipped.
  if (colon == std::string::npos) return n;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The value is trimmed on both sides, which also drops the CRLF ending each header line. A
  // repeated header keeps its last value.
  std::string value = line.substr(colon + 1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) {
    value.erase(0, 1);
  }
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
    value.pop_back();
  }
  exchange->response->headers[name] = value;
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

S3Endpoint ParseS3Endpoint(const std::string& endpoint) {
  S3Endpoint out;
  std::string scheme = "http";
  std::string rest = endpoint;
  if (size_t at = rest.find("://"); at != std::string::npos) {
    scheme = rest.substr(0, at);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest.erase(0, at + 3);
  }
  std::string authority = rest;
  if (size_t slash = rest.find('/'); slash != std::string::npos) {
    authority = rest.substr(0, slash);
    out.path_prefix = rest.substr(slash);
    while (!out.path_prefix.empty() && out.path_prefix.back() == '/') out.path_prefix.pop_back();
  }
  out.origin = scheme + "://" + authority;
  // The port follows the last ':' outside an IPv6 address's brackets.
  std::string host = authority;
  std::string port;
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // In "[::1]:9000" the last colon follows the bracket and splits off 9000. In "[::1]" it lies
  // inside the brackets, so no port is taken.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  const bool default_port =
      port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  out.host = default_port ? host : host + ":" + port;
  return out;
}

std::string S3Response::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

S3Client::S3Client(S3Settings settings)
    : settings_(std::move(settings)),
      signer_(settings_.credentials),
      endpoint_(ParseS3Endpoint(settings_.endpoint)) {
  // The function-local static runs curl_global_init once per process, whichever client is built
  // first, under C++'s thread-safe static initialisation.
  static const bool initialised = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialised;
}

S3Client::~S3Client() {
  // Frees the pooled handles; a handle sits in idle_ only between calls.
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

void* S3Client::TakeHandle() {
  {
    std::lock_guard lock(mutex_);
    // Reuses the most recently returned handle along with its open connection. An empty pool
    // creates a new handle outside the lock, and that call may answer null.
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void S3Client::ReturnHandle(void* handle) {
  std::lock_guard lock(mutex_);
  idle_.push_back(handle);
}

// Each pass makes one attempt. The loop ends on a non-retryable outcome, once the sink has
// received bytes (a repeat would deliver them twice), or when the budget refuses the next pause.
Result<S3Response> S3Client::Send(const S3Request& request, const S3BodySink& sink) {
  RetryBudget budget(request.retry_for);
  for (;;) {
    std::chrono::milliseconds timeout = request.attempt_timeout;
    if (request.retry_for.count() > 0 && timeout.count() > 0) {
      // An attempt gets what is left of the budget, but at least 200 ms and at most
      // attempt_timeout. With a 2000 ms limit, 700 ms left gives 700 ms and 50 ms left gives 200
      // ms.
      timeout = std::clamp(budget.Left(), std::chrono::milliseconds(200), timeout);
    }
    bool delivered = false;
    Result<S3Response> outcome = SendOnce(request, sink, timeout, &delivered);
    // A store that refuses connections is down, not busy: asked once more
    // (a restart of its gateway), then answered for at once.
    const bool down = !outcome.ok() && S3NotReached(outcome.status()) && budget.retries() > 0;
    if (request.retry_for.count() == 0 || delivered || down || !S3Retryable(outcome) ||
        !budget.Next()) {
      return outcome;
    }
  }
}

Result<S3Response> S3Client::SendOnce(const S3Request& request, const S3BodySink& sink,
                                      std::chrono::milliseconds timeout, bool* delivered) {
  S3SigningInput input;
  input.method = request.method;
  // For example, prefix "/s3", bucket "b" and key "k" give "/s3/b/k"; an empty key gives "/s3/b".
  input.path = endpoint_.path_prefix + "/" + settings_.bucket +
               (request.key.empty() ? "" : "/" + request.key);
  input.query = request.query;
  input.headers = request.headers;
  input.headers["host"] = endpoint_.host;
  // The signing time is read on each attempt, so a retried request is signed afresh.
  input.amz_date = AmzDate(static_cast<int64_t>(std::time(nullptr)));
  input.headers["x-amz-date"] = input.amz_date;
  input.payload_sha256 = request.sign_body ? HexSha256(request.body) : "UNSIGNED-PAYLOAD";
  input.headers["x-amz-content-sha256"] = input.payload_sha256;
  const std::string authorization = signer_.Authorization(input);

  std::string url = endpoint_.origin + S3UriEncode(input.path, true);
  std::string query;
  for (const auto& [key, value] : request.query) {
    query += (query.empty() ? "?" : "&") + S3UriEncode(key, false);
    // An empty value gives a bare key, such as "?uploads".
    if (!value.empty()) query += "=" + S3UriEncode(value, false);
  }
  url += query;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add = [&headers](const std::string& line) {
    // The list passes through release so that the owner always holds the head that
    // curl_slist_append answers.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  // Host as signed, also where the library would write it otherwise.
  for (const auto& [name, value] : input.headers) {
    add((name == "host" ? std::string("Host") : name) + ": " + value);
  }
  add("Authorization: " + authorization);
  // Empty "Expect:" and "Accept:" lines stop libcurl from sending those default headers, so no
  // 100-continue wait comes before a body.
  add("Expect:");
  add("Accept:");

  CURL* curl = static_cast<CURL*>(TakeHandle());
  if (curl == nullptr) return InternalError("cannot create an HTTP handle");
  // Clears the options of the previous use while the handle keeps its connections.
  curl_easy_reset(curl);
  S3Response response;
  Exchange exchange{request.body, 0, &response, &sink, false, request.sink_status};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl must not use signals for timeouts when it runs on many threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
  // A store that stops sending for this long has gone away.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  // A zero timeout leaves only the connect limit and the low-speed limit.
  if (timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long{timeout.count()});
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "PUT" || request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // CURLOPT_UPLOAD alone sends a PUT, so a POST reuses the same body reading with the method
    // renamed.
    if (request.method == "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
  } else if (request.method != "GET") {
    // Other methods, such as DELETE, are set by name.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  CURLcode code = curl_easy_perform(curl);
  // The header list is freed when this function returns, so the handle must not point at it while
  // pooled.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  *delivered = exchange.delivered;
  if (code != CURLE_OK) {
    // A handle whose exchange broke off is not reused.
    curl_easy_cleanup(curl);
    // A stopped sink surfaces as a write error. It is checked first so that it is told apart from
    // network failures.
    if (exchange.sink_stopped) return CancelledError("download stopped");
    // Only a refused connection gets the kNotReached prefix. Timeouts and broken exchanges carry
    // the plain prefix and are retried like any other unavailability.
    if (code == CURLE_COULDNT_CONNECT) {
      return UnavailableError(kNotReached + std::string(curl_easy_strerror(code)));
    }
    return UnavailableError(std::string("object store: ") + curl_easy_strerror(code));
  }
  ReturnHandle(curl);
  // Any HTTP status comes back as a value for the caller to judge.
  return response;
}

bool S3NotReached(const Status& status) {
  return status.code() == StatusCode::kUnavailable && status.message().rfind(kNotReached, 0) == 0;
}

bool S3Retryable(const Result<S3Response>& outcome) {
  if (!outcome.ok()) return outcome.status().code() == StatusCode::kUnavailable;
  const long status = outcome->status;
  if (status >= 500 || status == 429 || status == 408) return true;
  // A 409 is retried only for the two codes that name a race with another write; any other 409 is
  // final.
  if (status != 409) return false;
  const std::string code = XmlValue(outcome->body, "Code");
  return code == "ConditionalRequestConflict" || code == "OperationAborted";
}

Status S3Error(const std::string& what, const S3Response& response) {
  std::string code = XmlValue(response.body, "Code");
  std::string text = "object store: " + what + ": HTTP " + std::to_string(response.status) +
                     (code.empty() ? "" : " " + code);
  // What a later attempt may well get through is unavailable for now.
  if (S3Retryable(response)) return UnavailableError(text);
  return IoError(text);
}

// Matches the exact text "<name>", so an element written with attributes is not found. Passing
// `from` walks repeated elements: on "<Key>a</Key><Key>b</Key>" successive calls answer a, then b,
// then empty, with `from` set to npos.
std::string XmlValue(const std::string& xml, const std::string& name, size_t* from) {
  size_t start = from != nullptr ? *from : 0;
  const std::string open = "<" + name + ">";
  const std::string close = "</" + name + ">";
  size_t begin = xml.find(open, start);
  if (begin == std::string::npos) {
    if (from != nullptr) *from = std::string::npos;
    return "";
  }
  begin += open.size();
  size_t end = xml.find(close, begin);
  if (end == std::string::npos) {
    if (from != nullptr) *from = std::string::npos;
    return "";
  }
  if (from != nullptr) *from = end + close.size();
  return xml.substr(begin, end - begin);
}

}  // namespace velmorin::server

// The transfer server's HTTP API as this program uses it: request targets,
// the reachability probe, the connection check shown on the page, the
// rate-limit answer and the client settings of each kind of request.
//
//   probe     GET  base + "/upload"                     (8 s; 5 s before an upload)
//   upload    POST base + "/upload"                     form-data, no time limit
//   preview   GET  base + "/download?token=T&preview=1" isolated transport
//   download  GET  base + "/download?token=T"           no time limit
//
// Thread-safety: pure functions, or safe to call concurrently (the cache
// guards itself).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/cancel_context.h"
#include "net/http_client.h"
#include "net/server_url.h"

namespace velmorin {

// At most this much of a 429 body is read.
inline constexpr size_t kRateLimitBodyLimit = 4096;

// Time limit of the probe that precedes an upload.
inline constexpr std::chrono::milliseconds kUploadPreflightTimeout{5000};

// A preview that gets no answer for this long gives up.
inline constexpr std::chrono::milliseconds kPreviewAnswerTimeout{30000};

// 200, 400, 405 and 429: the server is there and speaks the protocol.
bool IsReachableStatus(int status);

// base + "/upload".
std::string UploadTarget(std::string_view base);

// base + "/download?token=" + the escaped token, + "&preview=1" for a preview.
std::string DownloadTarget(std::string_view base, std::string_view token, bool preview);

// Client settings of the requests in the table above. The probe's and the
// upload's are the default transport; the preview's is an isolated transport
// (no connection reuse, no proxy) that stops waiting for an answer after
// `answer_timeout`.
HttpClientOptions ProbeClientOptions(const ServerSettings& settings,
                                     std::chrono::milliseconds timeout);
HttpClientOptions TransferClientOptions(const ServerSettings& settings);
HttpClientOptions PreviewClientOptions(
    const ServerSettings& settings,
    std::chrono::milliseconds answer_timeout = kPreviewAnswerTimeout);

struct ProbeResult {
  bool reachable = false;
  bool tls = false;
};

// GET base + "/upload" through `client`, body closed unread. Reachable when
// the final status is a reachable status; tls then tells whether the final
// response came over TLS or `base` begins with "https://" (any case).
// `cancel` may be null; cancelling it ends the probe at once, unreachable.
ProbeResult Probe(const HttpClient& client, std::string_view base,
                  const CancelContextPtr& cancel = nullptr);

// The outcome of the connection check: the base URL form reported and
// whether it answered, over TLS or not.
struct ConnectionCheck {
  bool connected = false;
  bool tls = false;
  std::string server_url;
};

// Resolves the base URL, strips its scheme and every ":8080", and probes
// the https form, then the http form of the rest. The form that answers is
// cached and reported; when none does, the https form is cached and
// reported with connected and tls false. Never fails.
ConnectionCheck CheckServerConnection(const ServerSettings& settings, ServerUrlCache& cache);

// The message for a 429 answer: at most kRateLimitBodyLimit bytes of the
// body, trimmed of white space, as valid UTF-8 ("" when nothing is left).
// A failed read keeps what arrived before it.
std::string RateLimitMessage(HttpResponse& response);

}  // namespace velmorin

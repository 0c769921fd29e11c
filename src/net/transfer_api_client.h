// The transfer server's HTTP API as this program uses it: request targets,
// the reachability probe, the connection check shown on the page, the
// rate-limit answer and the client settings of each kind of request.
//
//   probe     GET  base + "/upload"                     (8 s; 5 s before an upload)
//   upload    POST base + "/upload"                     form-data, no time limit
//             POST base + "/upload?token=T&resumable=1[&offset=N]"
//                                                       the same, resumable: a
//                                                       server that knows the
//                                                       exchange holds what
//                                                       arrived of a cut-off one
//   held      GET  base + "/upload?token=T"             how much of it is held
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

// base + "/upload?token=" + the escaped token + "&resumable=1", and
// "&offset=" + `offset` when it is above 0.
std::string ResumableUploadTarget(std::string_view base, std::string_view token, int64_t offset);

// base + "/upload?token=" + the escaped token.
std::string HeldUploadTarget(std::string_view base, std::string_view token);

// What the server holds of a cut-off resumable upload.
enum class HeldUploadKind {
  kHeld,       // `offset` bytes of the container (200 with Upload-Offset)
  kBusy,       // the cut-off request has not ended there yet (423), or the
               // server is briefly unable to tell (503): ask again
  kNothing,    // nothing held (404): start over
  kStored,     // the token names a complete transfer (409)
  kUnknown,    // the server does not know the exchange (405 to the GET)
  kNoAnswer,   // no response
  kCancelled,  // the context was cancelled
  kOther,      // any other answer, or a 200 without a valid offset
};
struct HeldUpload {
  HeldUploadKind kind = HeldUploadKind::kOther;
  int64_t offset = 0;
  int status = 0;  // the HTTP status, 0 without a response
};

// GET base + "/upload?token=T" through `client`; the body is closed unread.
HeldUpload AskHeldUpload(const HttpClient& client, std::string_view base, std::string_view token,
                         const CancelContextPtr& cancel);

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

// The https-to-http fallback of the transfer requests.
//
// When a request to an https URL gets no response at all (no connection, a
// TLS failure, a time limit) and its context is not cancelled, the same
// request is sent once more to the http form of the URL ("http://" + the URL
// without its first eight characters). A response to that second attempt,
// whatever its status, makes the http form of the base URL the cached base
// URL. A status never triggers the fallback.
// Thread-safety: safe to call concurrently; the cache guards itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel_context.h"
#include "base/status.h"
#include "net/http_client.h"
#include "net/server_url.h"

namespace velmorin {

// True when `url` begins with "https://" (any letter case).
bool IsHttpsURL(std::string_view url);

// "http://" + `url` without its first eight characters when `url` is an
// https URL; nullopt otherwise.
std::optional<std::string> HttpFormOf(std::string_view url);

// Sends `request` (a GET, without body) through `client`; when it gets no
// response, the request's URL is https and its context is not cancelled,
// sends it once more to the http form of the URL through the same client and
// with the same context. When the second attempt gets a response,
// `on_http_answer` runs (before this returns) and that response is returned;
// otherwise the first attempt's error is returned.
Result<std::unique_ptr<HttpResponse>> SendWithSchemeFallback(
    const HttpClient& client, const HttpRequest& request,
    const std::function<void()>& on_http_answer);

// What a download does when its fallback got an answer: the http form of
// the base URL that getServerURL answers now becomes the cached base URL
// (nothing changes when that base is not https).
void CacheHttpFormOfServerURL(const ServerSettings& settings, ServerUrlCache& cache);

// The probe before an upload, with the fallback: for an https `base`, GET
// base + "/upload" with a client limited to `timeout`, statuses ignored. With
// a response, `base` is answered. Without one, the http form is tried; if it
// answers, the http form is cached and answered; if not, `base` is answered.
// A base that is not https is answered unchanged without a request.
// `cancel` may be null; when given, a cancel ends a probe at once and no
// fallback follows.
std::string PreflightUploadBase(const ServerSettings& settings, ServerUrlCache& cache,
                                const std::string& base,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5),
                                const CancelContextPtr& cancel = nullptr);

}  // namespace velmorin

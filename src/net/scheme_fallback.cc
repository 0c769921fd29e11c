#include "net/scheme_fallback.h"

#include "base/text_util.h"
#include "net/transfer_api_client.h"

namespace velmorin {

bool IsHttpsURL(std::string_view url) { return StartsWithIgnoreAsciiCase(url, "https://"); }

std::optional<std::string> HttpFormOf(std::string_view url) {
  if (!IsHttpsURL(url)) return std::nullopt;
  return "http://" + std::string(url.substr(8));
}

Result<std::unique_ptr<HttpResponse>> SendWithSchemeFallback(
    const HttpClient& client, const HttpRequest& request,
    const std::function<void()>& on_http_answer) {
  Result<std::unique_ptr<HttpResponse>> first = client.Send(request);
  if (first.ok() || HttpFailureOf(first.status()) != HttpFailure::kNoResponse) return first;
  if (request.cancel && request.cancel->IsCancelled()) return first;
  std::optional<std::string> http_url = HttpFormOf(request.url);
  if (!http_url || request.body != nullptr) return first;

  HttpRequest second = request;
  second.url = *http_url;
  Result<std::unique_ptr<HttpResponse>> retry = client.Send(second);
  if (!retry.ok()) return first;
  if (on_http_answer) on_http_answer();
  return retry;
}

void CacheHttpFormOfServerURL(const ServerSettings& settings, ServerUrlCache& cache) {
  if (std::optional<std::string> http_base = HttpFormOf(getServerURL(settings, cache))) {
    cache.Store(*http_base);
  }
}

std::string PreflightUploadBase(const ServerSettings& settings, ServerUrlCache& cache,
                                const std::string& base, std::chrono::milliseconds timeout,
                                const CancelContextPtr& cancel) {
  if (!IsHttpsURL(base)) return base;
  HttpClient client(ProbeClientOptions(settings, timeout));
  HttpRequest request;
  request.url = UploadTarget(base);
  request.cancel = cancel;
  std::string chosen = base;
  std::string http_base = *HttpFormOf(base);
  Result<std::unique_ptr<HttpResponse>> response = SendWithSchemeFallback(client, request, [&] {
    cache.Store(http_base);
    chosen = http_base;
  });
  if (response.ok()) (*response)->Close();
  return chosen;
}

}  // namespace velmorin

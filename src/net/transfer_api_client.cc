#include "net/transfer_api_client.h"

#include <optional>

#include "base/text_util.h"
#include "net/scheme_fallback.h"

namespace velmorin {

namespace {

// Removes a multi-byte UTF-8 sequence that `text` ends in the middle of.
void DropCutUtf8Tail(std::string& text) {
  size_t n = text.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto b = static_cast<unsigned char>(text[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (need > back) text.resize(n - back);
    return;
  }
}

}  // namespace

bool IsReachableStatus(int status) {
  return status == 200 || status == 400 || status == 405 || status == 429;
}

std::string UploadTarget(std::string_view base) { return std::string(base) + "/upload"; }

std::string ResumableUploadTarget(std::string_view base, std::string_view token, int64_t offset) {
  std::string target = std::string(base) + "/upload?token=" + QueryEscape(token) + "&resumable=1";
  if (offset > 0) target += "&offset=" + std::to_string(offset);
  return target;
}

std::string HeldUploadTarget(std::string_view base, std::string_view token) {
  return std::string(base) + "/upload?token=" + QueryEscape(token);
}

HeldUpload AskHeldUpload(const HttpClient& client, std::string_view base, std::string_view token,
                         const CancelContextPtr& cancel) {
  HttpRequest request;
  request.url = HeldUploadTarget(base, token);
  request.cancel = cancel;
  Result<std::unique_ptr<HttpResponse>> response = client.Send(request);
  if (!response.ok()) {
    return {HttpFailureOf(response.status()) == HttpFailure::kCancelled
                ? HeldUploadKind::kCancelled
                : HeldUploadKind::kNoAnswer};
  }
  const int status = (*response)->status();
  std::optional<std::string> offset = (*response)->header("Upload-Offset");
  (*response)->Close();
  switch (status) {
    case 200: {
      // Only a plain decimal count is taken: anything else is no answer
      // to build on.
      if (!offset || offset->empty() || offset->size() > 18) break;
      int64_t value = 0;
      for (char c : *offset) {
        if (c < '0' || c > '9') return {HeldUploadKind::kOther, 0, status};
        value = value * 10 + (c - '0');
      }
      return {HeldUploadKind::kHeld, value, status};
    }
    case 404:
      return {HeldUploadKind::kNothing, 0, status};
    case 405:
      return {HeldUploadKind::kUnknown, 0, status};
    case 409:
      return {HeldUploadKind::kStored, 0, status};
    case 423:
    case 503:
      return {HeldUploadKind::kBusy, 0, status};
    default:
      break;
  }
  return {HeldUploadKind::kOther, 0, status};
}

std::string DownloadTarget(std::string_view base, std::string_view token, bool preview) {
  std::string target = std::string(base) + "/download?token=" + QueryEscape(token);
  if (preview) target += "&preview=1";
  return target;
}

HttpClientOptions ProbeClientOptions(const ServerSettings& settings,
                                     std::chrono::milliseconds timeout) {
  HttpClientOptions options;
  options.timeout = timeout;
  options.ca_file = settings.ca_file;
  return options;
}

HttpClientOptions TransferClientOptions(const ServerSettings& settings) {
  HttpClientOptions options;
  options.ca_file = settings.ca_file;
  return options;
}

HttpClientOptions PreviewClientOptions(const ServerSettings& settings,
                                       std::chrono::milliseconds answer_timeout) {
  HttpClientOptions options;
  options.transport = HttpTransport::kIsolated;
  options.answer_timeout = answer_timeout;
  options.ca_file = settings.ca_file;
  return options;
}

ProbeResult Probe(const HttpClient& client, std::string_view base, const CancelContextPtr& cancel) {
  HttpRequest request;
  request.url = UploadTarget(base);
  request.cancel = cancel;
  Result<std::unique_ptr<HttpResponse>> response = client.Send(request);
  if (!response.ok()) return {};
  (*response)->Close();
  if (!IsReachableStatus((*response)->status())) return {};
  return {.reachable = true, .tls = (*response)->tls() || IsHttpsURL(base)};
}

ConnectionCheck CheckServerConnection(const ServerSettings& settings, ServerUrlCache& cache) {
  std::string base = getServerURL(settings, cache);
  std::string_view rest = base;
  if (StartsWithIgnoreAsciiCase(rest, "https://")) {
    rest.remove_prefix(8);
  } else if (StartsWithIgnoreAsciiCase(rest, "http://")) {
    rest.remove_prefix(7);
  }
  std::string host = ReplaceAll(rest, ":8080", "");
  std::string https_form = "https://" + host;
  std::string http_form = "http://" + host;

  HttpClient client(ProbeClientOptions(settings, settings.probe_timeout));
  for (const std::string& form : {https_form, http_form}) {
    ProbeResult probe = Probe(client, form);
    if (probe.reachable) {
      cache.Store(form);
      return {.connected = true, .tls = probe.tls, .server_url = form};
    }
  }
  cache.Store(https_form);
  return {.connected = false, .tls = false, .server_url = https_form};
}

std::string RateLimitMessage(HttpResponse& response) {
  std::string body;
  (void)response.ReadBodyAtMost(kRateLimitBodyLimit, body);  // a failed read keeps its bytes
  if (body.size() >= kRateLimitBodyLimit) DropCutUtf8Tail(body);
  return ToValidUtf8(TrimSpace(body));
}

}  // namespace velmorin

/*
 * Sends one request through an HttpTransfer and wraps it as an HttpResponse. Send() creates the
 * transfer, drives it until the head of the final response arrives, then hands ownership to the
 * response, whose accessors forward to the transfer. HttpFailureOf() sorts the errors into kinds.
 */
#include "net/http_client.h"

#include "net/http_transfer.h"

namespace velmorin {

const Status& HttpResponseClosed() {
  // A single static instance, so SameAs can tell a Close() apart from a context cancel that also
  // carries kCancelled.
  static const Status kClosed(StatusCode::kCancelled, "response body closed");
  return kClosed;
}

HttpFailure HttpFailureOf(const Status& status) {
  if (status.ok()) return HttpFailure::kNone;
  // Must run before the switch: the closed status has code kCancelled and would otherwise map to
  // kCancelled.
  if (status.SameAs(HttpResponseClosed())) return HttpFailure::kClosed;
  switch (status.code()) {
    case StatusCode::kInvalidArgument:
      return HttpFailure::kBadRequest;
    case StatusCode::kCancelled:
      return HttpFailure::kCancelled;
    case StatusCode::kIoError:
      return HttpFailure::kBodySource;
    default:
      return HttpFailure::kNoResponse;
  }
}

HttpResponse::HttpResponse(std::unique_ptr<HttpTransfer> transfer)
    : transfer_(std::move(transfer)) {}

HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return transfer_->status(); }
const std::string& HttpResponse::url() const { return transfer_->url(); }
bool HttpResponse::tls() const { return transfer_->tls(); }
int64_t HttpResponse::content_length() const { return transfer_->content_length(); }
bool HttpResponse::request_body_sent() const { return transfer_->request_body_sent(); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return transfer_->header(name);
}

ByteSource& HttpResponse::body() { return *transfer_; }

Status HttpResponse::ReadBodyAtMost(size_t max, std::string& out) {
  uint8_t block[4096];
  size_t total = 0;
  while (total < max) {
    // Each round asks for at most the remaining room; for max 5000 that is 4096 bytes, then 904.
    size_t want = std::min(sizeof(block), max - total);
    Result<size_t> n = transfer_->Read(std::span<uint8_t>(block, want));
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(block), *n);
    total += *n;
  }
  return Status::Ok();
}

void HttpResponse::Close() { transfer_->Close(); }

std::function<void()> HttpResponse::Closer() const {
  // Captures the shared signals rather than the transfer, so the closer keeps working after the
  // response is destroyed; Wake() then finds multi null.
  std::shared_ptr<TransferSignals> signals = transfer_->signals();
  return [signals] {
    signals->closed = true;
    signals->Wake();
  };
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

Result<std::unique_ptr<HttpResponse>> HttpClient::Send(const HttpRequest& request) const {
  ASSIGN_OR_RETURN(std::unique_ptr<HttpTransfer> transfer, HttpTransfer::Create(options_, request));
  // On failure the transfer is destroyed here, which aborts it.
  RETURN_IF_ERROR(transfer->AwaitHead());
  return std::unique_ptr<HttpResponse>(new HttpResponse(std::move(transfer)));
}

}  // namespace velmorin

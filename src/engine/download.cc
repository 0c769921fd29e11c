// App::GetDownloadInfo and App::DownloadFile: the receiving pipeline, and
// the texts of its outcomes.
#include "engine/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/file_stream.h"
#include "base/format_size.h"
#include "crypto/container_format.h"
#include "crypto/pickup_key.h"
#include "engine/app.h"
#include "engine/plaintext_target.h"
#include "engine/scope_exit.h"
#include "engine/temp_files.h"
#include "engine/upload.h"
#include "net/scheme_fallback.h"
#include "net/server_url.h"
#include "net/transfer_server.h"
#include "progress/progress_reader.h"
#include "progress/progress_tracker.h"

namespace velmorin {

namespace {

// The first check of both operations on the trimmed code: its problem's
// text, or nothing.
std::optional<std::string> CodeProblem(std::string_view code) {
  if (code.empty()) return kDownloadNoCodeText;
  if (code.size() < kMinCodeBytes) return kCodeTooShortText;
  return std::nullopt;
}

// An error for the page, whose message is exactly `text`.
Status PageError(std::string text) { return Status(StatusCode::kUnavailable, std::move(text)); }

// The text for a failed send: the request could not be built, or no
// response came (cancelled or not).
std::string SendFailureText(const Status& error, const CancelContext& ctx,
                            const char* cancelled_text) {
  if (HttpFailureOf(error) == HttpFailure::kBadRequest) return kRequestFailedText;
  return ctx.IsCancelled() ? cancelled_text : kServerUnreachableText;
}

std::string HeaderFailureText(const Status& error) {
  return error.SameAs(WrongCodeError()) ? kWrongCodeText : kHeaderUnreadableText;
}

// Copies the plaintext into `target` and puts it in place; a failure
// undoes what the download did to the target.
Result<int64_t> SavePlaintext(decryptReader& reader, PlaintextTarget& target) {
  ASSIGN_OR_RETURN(int64_t written, CopyPlaintext(reader, target.sink()));
  RETURN_IF_ERROR(target.Commit());
  return written;
}

}  // namespace

std::string DownloadSuccessText(std::string_view filename, int64_t written) {
  return "Erfolg! '" + std::string(filename) + "' (" + formatFileSize(written) +
         ") sicher gespeichert.";
}

std::string DownloadStatusText(HttpResponse& response) {
  switch (int status = response.status()) {
    case 429:
      return RateLimitMessage(response);
    case 404:
      return "Falscher Abholcode oder Datei nicht gefunden (möglicherweise bereits "
             "heruntergeladen oder abgelaufen)!";
    case 403:
      return "Fehler: Zugriff verweigert (403).";
    default:
      return "Fehler beim Server (Status " + std::to_string(status) + ").";
  }
}

Result<int64_t> CopyPlaintext(decryptReader& reader, ByteSink& target) {
  // One chunk: the reader then opens each chunk straight into this buffer.
  std::vector<uint8_t> buf(kChunkSize);
  int64_t written = 0;
  while (true) {
    ASSIGN_OR_RETURN(size_t n, reader.Read(buf));
    if (n == 0) break;
    RETURN_IF_ERROR(target.Write(std::span<const uint8_t>(buf.data(), n)));
    written += static_cast<int64_t>(n);
  }
  if (written < reader.metadata().Size) return StreamCorruptError();
  return written;
}

Result<DownloadMetadata> App::GetDownloadInfo(const std::string& raw_code) {
  const std::string code(TrimPickupCode(raw_code));
  if (std::optional<std::string> problem = CodeProblem(code)) return PageError(*problem);
  const NetworkSettings settings = networkSettings();
  const std::string url = DownloadTarget(getServerURL(), DeriveLookupToken(code), true);

  // Not registered: a preview is no transfer. Cancelled when it returns,
  // after the response below is gone.
  CancelContextPtr ctx = CancelContext::ChildOf(rootContext());
  ScopeExit end_context([&ctx] { ctx->Cancel(); });

  HttpClient client(PreviewClientOptions(settings.server, settings.preview_answer_timeout));
  HttpRequest request;
  request.url = url;
  request.cancel = ctx;
  Result<std::unique_ptr<HttpResponse>> response = SendWithSchemeFallback(
      client, request, [&] { CacheHttpFormOfServerURL(settings.server, serverURL_); });
  if (!response.ok())
    return PageError(SendFailureText(response.status(), *ctx, kPreviewCancelledText));
  HttpResponse& answer = **response;
  if (answer.status() != 200) return PageError(DownloadStatusText(answer));

  // Only the header is read; destroying the response drops the rest.
  Result<DecryptedStream> stream = DecryptStreamHeader(answer.body(), code);
  if (!stream.ok()) return PageError(HeaderFailureText(stream.status()));
  const FileMetadata& metadata = stream->metadata;
  return DownloadMetadata{.Filename = metadata.Filename,
                          .Size = metadata.Size,
                          .IsDir = metadata.IsDir,
                          .SizeStr = formatFileSize(metadata.Size)};
}

std::string App::DownloadFile(const std::string& raw_code, const std::string& save_path) {
  const std::string code(TrimPickupCode(raw_code));
  if (std::optional<std::string> problem = CodeProblem(code)) return *problem;
  const NetworkSettings settings = networkSettings();

  // Registered before the server is resolved: resolving may probe the
  // default server, and a cancel ends that too.
  TransferActivity::Scope running(activity_);  // ends last: the program's exit waits for it
  CancelContextPtr ctx = CancelContext::ChildOf(rootContext());
  setCancelFunc(ctx->CancelFunc());
  ScopeExit unregister([this] { clearCancelFunc(); });
  const std::string url = DownloadTarget(velmorin::getServerURL(settings.server, serverURL_, ctx),
                                         DeriveLookupToken(code), false);

  HttpClient client(TransferClientOptions(settings.server));
  HttpRequest request;
  request.url = url;
  request.cancel = ctx;
  Result<std::unique_ptr<HttpResponse>> response = SendWithSchemeFallback(
      client, request, [&] { CacheHttpFormOfServerURL(settings.server, serverURL_); });
  if (!response.ok()) return SendFailureText(response.status(), *ctx, kDownloadCancelledText);
  // The request carries the context: once it is cancelled, a body read that
  // is blocked fails at once, and so does every later one.
  HttpResponse& answer = **response;
  if (answer.status() != 200) return DownloadStatusText(answer);

  EventEmitter emitter = [this](const std::string& name, const nlohmann::ordered_json& args) {
    emitEvent(name, args);
  };
  ProgressTracker tracker(emitter, "download-progress", "download", answer.content_length(),
                          SpeedDisplay::kShown, ctx);
  tracker.Update(0);
  progressReader body(answer.body(), &tracker, ctx);
  Result<DecryptedStream> stream = DecryptStreamHeader(body, code);
  if (!stream.ok()) return HeaderFailureText(stream.status());
  if (save_path.empty()) return kSaveCancelledText;

  Result<std::unique_ptr<PlaintextTarget>> target = PlaintextTarget::Open(save_path);
  if (!target.ok()) return kTargetNotCreatedText;
  Result<int64_t> written = SavePlaintext(*stream->reader, **target);
  if (!written.ok()) {
    return ctx->IsCancelled() ? kDownloadCancelledText : kCopyFailedText;
  }
  tracker.EmitDone();
  return DownloadSuccessText(stream->metadata.Filename, *written);
}

}  // namespace velmorin

// App::Preview and App::Download: the receiving pipeline.
#include "engine/download.h"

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
#include "base/path_element.h"
#include "base/read_ahead.h"
#include "crypto/container_format.h"
#include "crypto/pickup_key.h"
#include "engine/app.h"
#include "engine/plaintext_target.h"
#include "engine/resuming_body.h"
#include "engine/scope_exit.h"
#include "engine/server_answer.h"
#include "engine/sized_encrypt.h"
#include "engine/temp_files.h"
#include "engine/transfer_scope.h"
#include "engine/upload.h"
#include "net/scheme_fallback.h"
#include "net/server_url.h"
#include "net/transfer_api_client.h"
#include "progress/progress_reader.h"
#include "progress/progress_tracker.h"

namespace velmorin {

namespace {

// The first check of both operations on the trimmed code: its problem, or
// nothing.
std::optional<OutcomeCode> CodeProblem(std::string_view code) {
  if (code.empty()) return OutcomeCode::kNoCode;
  if (code.size() < kMinCodeBytes) return OutcomeCode::kCodeTooShort;
  return std::nullopt;
}

// What a failed send means: the request could not be built, or no response
// came (cancelled or not).
OutcomeCode SendFailure(const Status& error, const CancelContext& ctx) {
  if (HttpFailureOf(error) == HttpFailure::kBadRequest) return OutcomeCode::kRequestFailed;
  return ctx.IsCancelled() ? OutcomeCode::kCancelled : OutcomeCode::kServerUnreachable;
}

// What a failed header read means: a cancel when the context has been
// cancelled (a cancelled body read fails too), otherwise the header's fault.
OutcomeCode HeaderFailure(const Status& error, const CancelContext& ctx) {
  if (ctx.IsCancelled()) return OutcomeCode::kCancelled;
  return error.SameAs(WrongCodeError()) ? OutcomeCode::kWrongCode : OutcomeCode::kHeaderUnreadable;
}

// How far each stage of the download may run ahead of the next: the
// response body is received into blocks of kReceiveBlock bytes, opened on
// the calling thread and written from blocks of kWriteBlock bytes (whole
// chunks) by a thread of its own. About 5 MiB in all, whatever the size.
// Received blocks of 1 MiB keep the hand-overs between the threads few:
// where waking a waiting thread is a system call of its own (Windows),
// every hand-over costs. Written blocks stay at 4 chunks: with 16, a 1 GiB
// download to disk took a quarter longer on Linux and gained nothing under
// Wine.
constexpr size_t kReceiveBlocks = 4;
constexpr size_t kReceiveBlock = size_t{1} << 20;
constexpr size_t kWriteBlocks = 4;
constexpr size_t kWriteBlock = 4 * kChunkSize;

// What a download saved: the bytes written, and where.
struct Saved {
  int64_t bytes = 0;
  std::string path;  // the save path as given, or where the plaintext went instead
};

// Copies the plaintext into `target` while a thread writes it and puts it
// in place; a failure undoes what the download did to the target. A cancel
// also ends a write that waits in the target (a full pipe).
Result<Saved> SavePlaintext(decryptReader& reader, PlaintextTarget& target,
                            const CancelContextPtr& ctx) {
  // Registered before the writer starts and dropped after it has stopped.
  std::unique_ptr<CancelContext::Callback> interrupt =
      ctx->OnCancel([&target] { target.Interrupt(); });
  WriteBehind writer(target.sink(), kWriteBlocks, kWriteBlock, ctx);
  Result<int64_t> written = CopyPlaintext(reader, writer);
  // A failed copy still waits for the writer thread, which stops at once.
  Status flushed = writer.Finish();
  if (!written.ok()) return written.status();
  RETURN_IF_ERROR(flushed);
  ASSIGN_OR_RETURN(std::string path, target.Commit());
  return Saved{.bytes = *written, .path = std::move(path)};
}

// Reads from one source and, once switched, from another that goes on with
// the same bytes.
class SwitchedSource : public ByteSource {
 public:
  explicit SwitchedSource(ByteSource& first) : current_(&first) {}
  // Only between reads, and with nothing lent.
  void SwitchTo(ByteSource& next) { current_ = &next; }
  Result<size_t> Read(std::span<uint8_t> buf) override { return current_->Read(buf); }
  Result<std::span<const uint8_t>> Lend(size_t max) override { return current_->Lend(max); }
  void Consume(size_t n) override { current_->Consume(n); }

 private:
  ByteSource* current_;
};

// What a download reads past the container's last frame, at most, to
// reach the end of a body sent without its length.
constexpr size_t kMaxTrailingBytes = 64 * 1024;

// Reads `source` to its end, at most `limit` bytes; a failure ends it.
void DrainToEnd(ByteSource& source, size_t limit) {
  uint8_t buf[4096];
  size_t read = 0;
  while (read <= limit) {
    Result<size_t> n = source.Read(buf);
    if (!n.ok() || *n == 0) return;
    read += *n;
  }
}

}  // namespace

Result<int64_t> CopyPlaintext(decryptReader& reader, ByteSink& target) {
  int64_t written = 0;
  while (true) {
    // At least one chunk: the reader then opens each chunk straight into
    // the region, and wipes it again when the chunk fails.
    ASSIGN_OR_RETURN(std::span<uint8_t> region, target.Lend(kChunkSize));
    ASSIGN_OR_RETURN(size_t n, reader.Read(region));
    if (n == 0) break;
    RETURN_IF_ERROR(target.Commit(n));
    written += static_cast<int64_t>(n);
  }
  if (written < reader.metadata().Size) return StreamCorruptError();
  return written;
}

PreviewOutcome App::Preview(const std::string& raw_code) {
  auto ended = [](OutcomeCode code) {
    return PreviewOutcome{.outcome = {.kind = TransferKind::kPreview, .code = code}};
  };
  const std::string code(TrimPickupCode(raw_code));
  if (std::optional<OutcomeCode> problem = CodeProblem(code)) return ended(*problem);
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
  if (!response.ok()) return ended(SendFailure(response.status(), *ctx));
  HttpResponse& answer = **response;
  if (answer.status() != 200) return {.outcome = AnswerOutcome(TransferKind::kPreview, answer)};

  // Only the header is read; destroying the response drops the rest.
  Result<DecryptedStream> stream = DecryptStreamHeader(answer.body(), code);
  if (!stream.ok()) return ended(HeaderFailure(stream.status(), *ctx));
  const FileMetadata& metadata = stream->metadata;
  PreviewOutcome found = ended(OutcomeCode::kPreviewed);
  found.outcome.name = metadata.Filename;
  found.outcome.size = metadata.Size;
  found.outcome.status = 200;
  found.metadata = DownloadMetadata{.Filename = metadata.Filename,
                                    .Size = metadata.Size,
                                    .IsDir = metadata.IsDir,
                                    .SizeStr = formatFileSize(metadata.Size)};
  return found;
}

TransferOutcome App::Download(const std::string& raw_code, const std::string& save_path) {
  const std::string code(TrimPickupCode(raw_code));
  if (std::optional<OutcomeCode> problem = CodeProblem(code)) {
    return {.kind = TransferKind::kDownload, .code = *problem};
  }
  const NetworkSettings settings = networkSettings();

  // Registered before the server is resolved: resolving may probe the
  // default server, and a cancel ends that too.
  TransferScope transfer(*this, TransferKind::kDownload);
  const CancelContextPtr& ctx = transfer.context();

  // The target is opened before the request goes out: the server counts a
  // transfer as delivered once the client's side has its last byte, and a
  // small one arrives whole at once, so a save that cannot begin must not
  // ask for it. Nothing that exists there changes before the header has
  // been read; a failure before the copy undoes the rest.
  std::unique_ptr<PlaintextTarget> target;
  if (!save_path.empty()) {
    Result<std::unique_ptr<PlaintextTarget>> opened = PlaintextTarget::Open(save_path, ctx);
    if (!opened.ok()) return transfer.Failed(OutcomeCode::kTargetNotCreated);
    target = std::move(*opened);
  }

  const std::string url = DownloadTarget(velmorin::getServerURL(settings.server, serverURL_, ctx),
                                         DeriveLookupToken(code), false);

  HttpClient client(TransferClientOptions(settings.server));
  HttpRequest request;
  request.url = url;
  request.cancel = ctx;
  Result<std::unique_ptr<HttpResponse>> response = SendWithSchemeFallback(
      client, request, [&] { CacheHttpFormOfServerURL(settings.server, serverURL_); });
  if (!response.ok()) return transfer.Outcome(SendFailure(response.status(), *ctx));
  // The request carries the context: once it is cancelled, a body read that
  // is blocked fails at once, and so does every later one.
  if ((*response)->status() != 200) {
    return AnswerOutcome(TransferKind::kDownload, **response);
  }
  // A cut by the network goes on with the rest, under the same progress.
  ResumingBody answer(client, request, std::move(*response), ctx, settings.download_resume);

  ProgressTracker tracker(transfer.emitter(), "download-progress", "download",
                          answer.first().content_length(), SpeedDisplay::kShown, ctx);
  tracker.Update(0);
  // The header comes straight from the body: nothing past it is received
  // before it has been checked. Its bytes are counted once it has been
  // read, so that a body sent without its length (one the server follows
  // while its upload still arrives) never reads as complete: such a body is
  // as long as its header says, the header and the frames of the recorded
  // size.
  CountingSource header(answer);
  SwitchedSource content(header);
  Result<DecryptedStream> stream = DecryptStreamHeader(content, code);
  if (!stream.ok()) return transfer.Outcome(HeaderFailure(stream.status(), *ctx));
  tracker.DeclareTotal(header.count() + SealedContentSize(stream->metadata.Size));
  tracker.Update(header.count());
  if (!target) return transfer.Outcome(OutcomeCode::kSaveCancelled);
  if (!target->Begin().ok()) return transfer.Failed(OutcomeCode::kTargetNotCreated);

  // A thread receives the rest of the body from here on, ahead of the
  // decryption; it is stopped (the response closed) before anything below
  // returns.
  progressReader body(answer, &tracker, ctx);
  ReadAhead receiver(body, kReceiveBlocks, kReceiveBlock, ctx, answer.Closer());
  content.SwitchTo(receiver.source());
  Result<Saved> saved = SavePlaintext(*stream->reader, *target, ctx);
  // A body sent without its length (one the server follows while its
  // upload still arrives) ends a moment after the container's last frame.
  // The server counts the transfer as delivered only once the body's end
  // was taken: read on to it, so that a finished download is not left on
  // the server for another. Whatever comes after the container is dropped.
  if (saved.ok()) DrainToEnd(content, kMaxTrailingBytes);
  receiver.Stop();  // no progress is counted after this
  if (!saved.ok()) return transfer.Failed(OutcomeCode::kCopyFailed);
  tracker.EmitDone();
  TransferOutcome outcome = transfer.Outcome(OutcomeCode::kSaved);
  // The sender's name, unless the plaintext had to go under another one.
  outcome.name =
      saved->path == save_path ? stream->metadata.Filename : LastPathElement(saved->path);
  outcome.size = saved->bytes;
  outcome.status = 200;
  outcome.saved_path = saved->path;
  return outcome;
}

}  // namespace velmorin

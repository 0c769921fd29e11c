// App::Preview and App::Download: the receiving pipeline.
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
#include "engine/scope_exit.h"
#include "engine/server_answer.h"
#include "engine/temp_files.h"
#include "engine/transfer_scope.h"
#include "engine/upload.h"
#include "net/scheme_fallback.h"
#include "net/server_url.h"
#include "net/transfer_server.h"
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

OutcomeCode HeaderFailure(const Status& error) {
  return error.SameAs(WrongCodeError()) ? OutcomeCode::kWrongCode : OutcomeCode::kHeaderUnreadable;
}

// The file that a download writes its plaintext into, and how a failed
// copy is undone, so that nothing the user had is lost:
//  - a new target is created under its name (0666 before the umask) and
//    removed again;
//  - an existing empty file is written in place and emptied again;
//  - an existing file with content stays as it is until the copy has
//    succeeded: the plaintext goes into a fresh hidden file in the same
//    folder, which takes the file's permission bits and then, by a rename,
//    its place; a failure removes only the fresh file. A link is followed:
//    the file it names is replaced, the link stays;
//  - anything else (a device, a pipe) is written in place and left alone.
struct SaveFile {
  UniqueFd fd;
  std::string created;   // a name this download created: removed on failure
  std::string replaces;  // the existing file that `created` replaces on success
  UniqueFd empty_again;  // an existing empty file: emptied again on failure
};

// open(2), repeated when a signal interrupts it; -1 with errno on failure.
int OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status OpenError(const std::string& path, int err) {
  return IoError("open " + path + ": " + std::strerror(err));
}

Result<SaveFile> OpenSaveFile(const std::string& save_path) {
  if (save_path.find('\0') != std::string::npos) return InvalidArgumentError("NUL in path");
  if (int fd = OpenFile(save_path, O_RDWR | O_CREAT | O_EXCL, 0666); fd >= 0) {
    return SaveFile{.fd = UniqueFd(fd), .created = save_path};
  } else if (errno != EEXIST) {
    return OpenError(save_path, errno);
  }

  // It exists. Opening it for writing, untruncated, also tells that it
  // could be overwritten at all (a folder cannot).
  UniqueFd existing(OpenFile(save_path, O_RDWR, 0));
  if (!existing.valid()) return OpenError(save_path, errno);
  struct stat info;
  if (::fstat(existing.get(), &info) != 0) return OpenError(save_path, errno);
  if (!S_ISREG(info.st_mode)) return SaveFile{.fd = std::move(existing)};
  if (info.st_size == 0) {
    UniqueFd again(::fcntl(existing.get(), F_DUPFD_CLOEXEC, 0));
    if (!again.valid()) return OpenError(save_path, errno);
    return SaveFile{.fd = std::move(existing), .empty_again = std::move(again)};
  }

  std::unique_ptr<char, decltype(&std::free)> real(::realpath(save_path.c_str(), nullptr),
                                                   &std::free);
  if (!real) return OpenError(save_path, errno);
  const std::string file(real.get());
  const std::string folder = file.substr(0, file.rfind('/') + 1);
  for (int attempt = 0;; ++attempt) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string fresh =
        folder + ".velmorin-" +
        std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + ".part";
    int fd = OpenFile(fresh, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      (void)::fchmod(fd, info.st_mode & 0777);
      return SaveFile{.fd = UniqueFd(fd), .created = fresh, .replaces = file};
    }
    if (errno != EEXIST || attempt == 3) return OpenError(fresh, errno);
  }
}

// Copies the plaintext into `save` and, when it replaces an existing file,
// puts it in that file's place once it is on the disk.
Result<int64_t> SavePlaintext(decryptReader& reader, SaveFile& save) {
  FileSink sink(std::move(save.fd));  // in every other case closing errors are ignored
  ASSIGN_OR_RETURN(int64_t written, CopyPlaintext(reader, sink));
  if (!save.replaces.empty()) {
    RETURN_IF_ERROR(sink.Close());
    if (::rename(save.created.c_str(), save.replaces.c_str()) != 0) {
      return IoError("rename " + save.created + ": " + std::strerror(errno));
    }
  }
  return written;
}

}  // namespace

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
  if (!stream.ok()) return ended(HeaderFailure(stream.status()));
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
  HttpResponse& answer = **response;
  if (answer.status() != 200) return AnswerOutcome(TransferKind::kDownload, answer);

  ProgressTracker tracker(transfer.emitter(), "download-progress", "download",
                          answer.content_length(), SpeedDisplay::kShown, ctx);
  tracker.Update(0);
  progressReader body(answer.body(), &tracker, ctx);
  Result<DecryptedStream> stream = DecryptStreamHeader(body, code);
  if (!stream.ok()) return transfer.Outcome(HeaderFailure(stream.status()));
  if (save_path.empty()) return transfer.Outcome(OutcomeCode::kSaveCancelled);

  Result<SaveFile> save = OpenSaveFile(save_path);
  if (!save.ok()) return transfer.Outcome(OutcomeCode::kTargetNotCreated);
  TempFileGuard partial;  // what this download created goes unless the copy succeeds
  if (!save->created.empty()) partial.Arm(save->created, save->fd.get());
  Result<int64_t> written = SavePlaintext(*stream->reader, *save);
  if (!written.ok()) {
    partial.Remove();
    if (save->empty_again.valid()) (void)::ftruncate(save->empty_again.get(), 0);
    return transfer.Failed(OutcomeCode::kCopyFailed);
  }
  partial.Disarm();
  tracker.EmitDone();
  TransferOutcome saved = transfer.Outcome(OutcomeCode::kSaved);
  saved.name = stream->metadata.Filename;
  saved.size = *written;
  saved.status = 200;
  return saved;
}

}  // namespace velmorin

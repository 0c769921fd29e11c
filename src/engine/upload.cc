// App::Upload: the sending pipeline, in its three phases.
#include "engine/upload.h"

#include <optional>
#include <string_view>

#include "archive/zip_folder.h"
#include "base/cancellable_wait.h"
#include "base/file_info.h"
#include "base/file_ops.h"
#include "base/file_stream.h"
#include "base/path_element.h"
#include "base/read_ahead.h"
#include "crypto/container_format.h"
#include "crypto/container_writer.h"
#include "crypto/pickup_key.h"
#include "engine/app.h"
#include "engine/form_data_body.h"
#include "engine/server_answer.h"
#include "engine/sized_encrypt.h"
#include "engine/temp_files.h"
#include "engine/transfer_scope.h"
#include "net/scheme_fallback.h"
#include "net/server_url.h"
#include "net/transfer_api_client.h"
#include "progress/progress_reader.h"
#include "progress/progress_tracker.h"

namespace velmorin {

namespace {

// The last element of `path` (never empty here) as the file system names it.
std::string LastElement(std::string_view path) { return LastPathElement(path); }

// Opens the regular file `path` for reading; `no_follow` refuses a symbolic
// link at the name. Opening never blocks: anything that is not a regular
// file (a named pipe would wait for a writer, a device could act) is
// refused once opened, judged by the opened descriptor.
Result<FileSource> OpenForReading(const std::string& path, bool no_follow) {
  Result<UniqueFd> file = OpenNonBlockingForReading(path, no_follow);
  if (!file.ok()) return IoError("open " + path);
  Result<FileInfo> info = GetFileInfo(file->get());
  if (!info.ok()) return IoError("stat " + path);
  if (!info->is_regular()) return InvalidArgumentError("not a regular file: " + path);
  return FileSource(std::move(file).value());
}

// Moves `fd` back to its start; with `empty`, empties the file first.
Status Rewind(int fd, bool empty) {
  if (empty) RETURN_IF_ERROR(TruncateToEmpty(fd));
  return SeekToStart(fd);
}

// How far reading runs ahead of the encryption and writing behind it:
// blocks of whole chunks and whole frames, about 8 MiB in all, whatever the
// size. Blocks of 16 chunks keep the hand-overs between the threads few
// (see download.cc).
constexpr size_t kReadBlocks = 4;
constexpr size_t kReadBlock = 16 * kChunkSize;
constexpr size_t kWriteBlocks = 4;
constexpr size_t kWriteBlock = 16 * (kFrameHeaderSize + kMaxSealedChunkSize);

// What the encryption reads: the chosen file, or the archive of the chosen
// folder.
struct UploadSource {
  std::string path;
  std::string display_name;
  int64_t size = 0;  // as the file system reports it
  bool is_dir = false;
};

// A phase's answer: the outcome that ends the upload, or nothing to go on.
using PhaseFailure = std::optional<TransferOutcome>;

// Packing, a folder only: zips `folder` into a new temporary archive, which
// `archive_file` removes, and makes that archive the source.
PhaseFailure PackFolder(const TransferScope& transfer, const std::string& folder,
                        UploadSource& source, TempFileGuard& archive_file) {
  source.display_name = LastElement(folder) + ".zip";
  source.path = TransferTempPath("transfer_", ".zip");
  ProgressTracker zip_tracker(transfer.emitter(), "zip-progress", "zip", folderSize(folder),
                              SpeedDisplay::kHidden, transfer.context());
  zip_tracker.Update(0);
  Status zipped;
  if (Result<UniqueFd> archive = createArchiveFile(source.path); archive.ok()) {
    archive_file.Arm(source.path, archive->get());
    // A folder that holds the temporary folder holds this archive too:
    // it and other transfers' files there stay out.
    zipped = zipFolder(
        transfer.context(), folder, std::move(*archive),
        [&zip_tracker](int64_t bytes) { zip_tracker.Update(bytes); },
        [](const WalkEntry& entry) { return IsTransferTempFile(entry.path); });
  } else {
    zipped = archive.status();
  }
  if (!zipped.ok()) return transfer.Failed(OutcomeCode::kZipFailed);
  zip_tracker.EmitDone();
  if (Result<FileInfo> archive_info = GetFileInfo(source.path, /*follow_links=*/true);
      archive_info.ok()) {
    source.size = archive_info->size;
  }
  return std::nullopt;
}

// Encrypting: writes the container of `source` under `code` into a new
// temporary file at `container_path`, which `container_file` removes.
PhaseFailure EncryptSource(const TransferScope& transfer, const UploadSource& source,
                           const std::string& code, const std::string& container_path,
                           TempFileGuard& container_file) {
  Result<FileSource> input = OpenForReading(source.path, /*no_follow=*/source.is_dir);
  if (!input.ok()) return transfer.Outcome(OutcomeCode::kOpenSourceFailed);
  Result<UniqueFd> container = CreateExclusiveFile(container_path);
  if (!container.ok()) return transfer.Outcome(OutcomeCode::kCreateContainerFailed);
  container_file.Arm(container_path, container->get());
  FileSink sink(std::move(*container));  // closed without a flush when this returns

  // A pass whose content ends before the size it recorded is repeated
  // with the size read (sized_encrypt.h); its progress starts anew.
  std::optional<ProgressTracker> encrypt_tracker;
  auto encrypt_pass = [&](int64_t recorded_size) -> Result<int64_t> {
    if (encrypt_tracker) {
      RETURN_IF_ERROR(Rewind(input->fd(), /*empty=*/false));
      RETURN_IF_ERROR(Rewind(sink.fd(), /*empty=*/true));
    }
    encrypt_tracker.emplace(transfer.emitter(), "encrypt-progress", "encrypt", recorded_size,
                            SpeedDisplay::kHidden, transfer.context());
    encrypt_tracker->Update(0);
    // A thread reads ahead of the encryption and another writes behind it;
    // both are done before this pass returns.
    CountingSource counted(*input);
    ReadAhead ahead(counted, kReadBlocks, kReadBlock, transfer.context());
    progressReader reader(ahead.source(), &*encrypt_tracker, transfer.context());
    WriteBehind writer(sink, kWriteBlocks, kWriteBlock, transfer.context());
    Status encrypted =
        EncryptStream(reader, writer, code, source.display_name, recorded_size, source.is_dir);
    Status written = writer.Finish();
    ahead.Stop();
    RETURN_IF_ERROR(encrypted);
    RETURN_IF_ERROR(written);
    return counted.count();
  };
  if (!EncryptWithTrueSize(encrypt_pass, source.size).ok()) {
    return transfer.Failed(OutcomeCode::kEncryptFailed);
  }
  encrypt_tracker->EmitDone();
  return std::nullopt;
}

// The container as the upload sends it, from a chosen offset on. The
// progress card counts only bytes beyond the furthest point sent before, so
// that after a cut it goes on where it was instead of starting again, and
// a cancelled transfer reads nothing more.
class ContainerSection : public ByteSource {
 public:
  ContainerSection(FileSource& file, ProgressTracker& tracker, CancelContextPtr ctx)
      : file_(file), tracker_(tracker), ctx_(std::move(ctx)) {}

  Status StartAt(int64_t offset) {
    RETURN_IF_ERROR(SeekTo(file_.fd(), offset));
    position_ = offset;
    return Status::Ok();
  }

  // The furthest byte of the container read so far.
  int64_t furthest() const { return furthest_; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (ctx_ && ctx_->IsCancelled()) return ctx_->Err();
    ASSIGN_OR_RETURN(size_t n, file_.Read(buf));
    position_ += static_cast<int64_t>(n);
    if (position_ > furthest_) {
      if (!(ctx_ && ctx_->IsCancelled())) tracker_.Update(position_ - furthest_);
      furthest_ = position_;
    }
    return n;
  }

 private:
  FileSource& file_;
  ProgressTracker& tracker_;
  const CancelContextPtr ctx_;
  int64_t position_ = 0;
  int64_t furthest_ = 0;
};

// Sending: streams the container at `container_path` to the server as a
// form-data POST under the lookup token of `code`, and answers what the
// server said. The POST asks the server to hold what arrives should the
// connection break off (a server that does not know that exchange takes it
// as a plain upload); after a cut the upload asks how much arrived and sends
// the rest, within `resume`'s bounds. Where nothing is held, it starts over.
TransferOutcome SendContainer(const TransferScope& transfer, const std::string& container_path,
                              const std::string& code, const std::string& display_name,
                              const ServerSettings& settings, ServerUrlCache& server_url,
                              const UploadResumePolicy& resume) {
  const CancelContextPtr& ctx = transfer.context();
  Result<FileInfo> container_info = GetFileInfo(container_path, /*follow_links=*/true);
  if (!container_info.ok()) {
    return transfer.Outcome(OutcomeCode::kContainerSizeFailed);
  }
  const int64_t container_size = container_info->size;
  Result<FileSource> container = OpenForReading(container_path, /*no_follow=*/true);
  if (!container.ok()) return transfer.Outcome(OutcomeCode::kContainerOpenFailed);
  const std::string token = DeriveLookupToken(code);

  ProgressTracker upload_tracker(transfer.emitter(), "upload-progress", "upload", container_size,
                                 SpeedDisplay::kShown, ctx);
  upload_tracker.Update(0);
  // Read by the send itself, straight into libcurl's buffer: a thread
  // reading ahead would add a copy of every byte and win nothing, as the
  // container was just written and its reads do not wait for the disk.
  ContainerSection section(*container, upload_tracker, ctx);

  // Resolving may probe the default server: the transfer's context ends that
  // at a cancel.
  std::string base = velmorin::getServerURL(settings, server_url, ctx);
  base = PreflightUploadBase(settings, server_url, base, kUploadPreflightTimeout, ctx);

  HttpClient client(TransferClientOptions(settings));
  HttpClient asker(ProbeClientOptions(settings, resume.ask_timeout));
  int64_t offset = 0;   // container bytes the server holds for the next request
  bool stored = false;  // the server has the whole container after all
  int tries_left = resume.tries;
  std::chrono::milliseconds wait = resume.first_wait;
  std::optional<std::chrono::steady_clock::time_point> give_up_at;
  for (;;) {
    if (!section.StartAt(offset).ok()) return transfer.Outcome(OutcomeCode::kContainerOpenFailed);
    bool accepted = false;
    {  // the request and its connection end with this block
      Result<std::string> boundary = NewFormBoundary();
      if (!boundary.ok()) return transfer.Outcome(OutcomeCode::kRequestFailed);
      FormDataBody body(std::move(*boundary), token, section);
      HttpRequest request;
      request.method = "POST";
      request.url = ResumableUploadTarget(base, token, offset);
      request.headers = {{"Content-Type", body.ContentType()}};
      request.body = &body;
      request.cancel = ctx;
      Result<std::unique_ptr<HttpResponse>> response = client.Send(request);
      if (response.ok()) {
        const int status = (*response)->status();
        // A 200 that came before the whole container went out (a server or
        // proxy answering early) does not say the container arrived: it failed
        // like a send that got no answer.
        if (status == 200 && !(*response)->request_body_sent()) {
          return transfer.Failed(OutcomeCode::kServerUnreachable);
        }
        accepted = status == 200;
        // A continuation that does not fit what the server holds (any more):
        // ask again what it holds.
        if (!accepted && !(status == 409 && offset > 0)) {
          return AnswerOutcome(TransferKind::kUpload, **response);
        }
      } else if (HttpFailureOf(response.status()) == HttpFailure::kBadRequest) {
        return transfer.Outcome(OutcomeCode::kRequestFailed);
      } else if (HttpFailureOf(response.status()) != HttpFailure::kNoResponse) {
        return transfer.Failed(OutcomeCode::kServerUnreachable);  // cancelled, or unreadable
      }
    }
    if (accepted) break;

    // Cut off: ask how much arrived, with waits that grow, until the
    // server answers something to go on with.
    const auto now = std::chrono::steady_clock::now();
    if (!give_up_at) give_up_at = now + resume.deadline;
    bool send_again = false;
    while (!send_again) {
      if (tries_left <= 0 || std::chrono::steady_clock::now() >= *give_up_at) {
        return transfer.Failed(OutcomeCode::kServerUnreachable);
      }
      --tries_left;
      if (!WaitUnlessCancelled(ctx, wait)) return transfer.Failed(OutcomeCode::kServerUnreachable);
      wait = std::min(wait * 2, resume.longest_wait);
      HeldUpload held = AskHeldUpload(asker, base, token, ctx);
      switch (held.kind) {
        case HeldUploadKind::kHeld:
          // More than the container is no answer to build on: start over.
          offset = held.offset <= container_size ? held.offset : 0;
          send_again = true;
          break;
        case HeldUploadKind::kNothing:
        case HeldUploadKind::kUnknown:
          offset = 0;  // nothing kept: the whole container again
          send_again = true;
          break;
        case HeldUploadKind::kStored:
          // Stored under our token after every byte went out: only the
          // answer was lost. Otherwise the token is someone else's.
          if (section.furthest() != container_size) {
            return transfer.Outcome(OutcomeCode::kConflict);
          }
          stored = true;
          send_again = true;
          break;
        case HeldUploadKind::kBusy:
        case HeldUploadKind::kNoAnswer:
          break;  // ask again
        case HeldUploadKind::kCancelled:
        case HeldUploadKind::kOther:
          return transfer.Failed(OutcomeCode::kServerUnreachable);
      }
    }
    if (stored) break;
  }
  upload_tracker.EmitDone();
  TransferOutcome sent = transfer.Outcome(OutcomeCode::kUploaded);
  sent.name = display_name;
  sent.status = 200;
  return sent;
}

}  // namespace

TransferOutcome App::Upload(const std::string& path, const std::string& raw_code) {
  const std::string code(TrimPickupCode(raw_code));
  auto refused = [](OutcomeCode problem) {
    return TransferOutcome{.kind = TransferKind::kUpload, .code = problem};
  };
  if (path.empty()) return refused(OutcomeCode::kNoPath);
  if (code.empty()) return refused(OutcomeCode::kNoCode);
  if (code.size() < kMinCodeBytes) return refused(OutcomeCode::kCodeTooShort);
  if (path.find('\0') != std::string::npos) return refused(OutcomeCode::kPathUnreadable);
  Result<FileInfo> path_info = GetFileInfo(path, /*follow_links=*/true);
  if (!path_info.ok()) return refused(OutcomeCode::kPathUnreadable);
  UploadSource source{.path = path,
                      .display_name = LastElement(path),
                      .size = path_info->size,
                      .is_dir = path_info->is_folder()};
  const NetworkSettings settings = networkSettings();

  // Registered until every temporary file is gone: the guards below are
  // destroyed before it.
  TransferScope transfer(*this, TransferKind::kUpload);
  TempFileGuard archive_file;
  if (source.is_dir) {
    if (PhaseFailure failed = PackFolder(transfer, path, source, archive_file)) return *failed;
  }
  TempFileGuard container_file;
  const std::string container_path =
      TransferTempPath(kTransferContainerPrefix, kTransferContainerSuffix);
  if (PhaseFailure failed = EncryptSource(transfer, source, code, container_path, container_file)) {
    return *failed;
  }
  archive_file.Remove();
  return SendContainer(transfer, container_path, code, source.display_name, settings.server,
                       serverURL_, settings.upload_resume);
}

}  // namespace velmorin

// App::Upload: the sending pipeline, in its three phases.
#include "engine/upload.h"

#include <optional>
#include <string_view>
#include <thread>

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
#include "engine/growing_file.h"
#include "engine/resume_policy.h"
#include "engine/scope_exit.h"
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

// The encryption's files: the source it reads and the container it writes.
struct EncryptionFiles {
  FileSource input;
  FileSink container;
};

// Opens the source and creates the container at `container_path`, which
// `container_file` removes.
PhaseFailure OpenEncryptionFiles(const TransferScope& transfer, const UploadSource& source,
                                 const std::string& container_path, TempFileGuard& container_file,
                                 std::optional<EncryptionFiles>& files) {
  Result<FileSource> input = OpenForReading(source.path, /*no_follow=*/source.is_dir);
  if (!input.ok()) return transfer.Outcome(OutcomeCode::kOpenSourceFailed);
  Result<UniqueFd> container = CreateExclusiveFile(container_path);
  if (!container.ok()) return transfer.Outcome(OutcomeCode::kCreateContainerFailed);
  container_file.Arm(container_path, container->get());
  // The container is closed without a flush when `files` goes.
  files.emplace(EncryptionFiles{std::move(*input), FileSink(std::move(*container))});
  return std::nullopt;
}

// The container's size when the source holds the size the file system
// reported: the upload's progress counts towards it while the container is
// still being written.
int64_t ExpectedContainerSize(const UploadSource& source) {
  const FileMetadata metadata{
      .Filename = source.display_name, .Size = source.size, .IsDir = source.is_dir};
  return static_cast<int64_t>(kHeaderFixedSize + MarshalFileMetadata(metadata).size() + kTagSize) +
         SealedContentSize(source.size);
}

// Encrypting: writes the container of `source` under `code` into
// `files.container`, telling `growing` how far it has come, and ends
// `growing` with the outcome. Runs on a thread of its own while the upload
// sends what is written; `ctx` (a child of the transfer's) stops it.
Status EncryptSource(const TransferScope& transfer, const UploadSource& source,
                     const std::string& code, EncryptionFiles& files, GrowingFile& growing,
                     const CancelContextPtr& ctx) {
  GrowingFileSink sink(files.container, growing);
  // A pass whose content ends before the size it recorded is repeated
  // with the size read (sized_encrypt.h); its progress starts anew, and so
  // does the upload of what the first pass wrote.
  std::optional<ProgressTracker> encrypt_tracker;
  auto encrypt_pass = [&](int64_t recorded_size) -> Result<int64_t> {
    if (encrypt_tracker) {
      sink.Restart();
      RETURN_IF_ERROR(Rewind(files.input.fd(), /*empty=*/false));
      RETURN_IF_ERROR(Rewind(files.container.fd(), /*empty=*/true));
    }
    encrypt_tracker.emplace(transfer.emitter(), "encrypt-progress", "encrypt", recorded_size,
                            SpeedDisplay::kHidden, ctx);
    encrypt_tracker->Update(0);
    // A thread reads ahead of the encryption and another writes behind it;
    // both are done before this pass returns.
    CountingSource counted(files.input);
    ReadAhead ahead(counted, kReadBlocks, kReadBlock, ctx);
    progressReader reader(ahead.source(), &*encrypt_tracker, ctx);
    WriteBehind writer(sink, kWriteBlocks, kWriteBlock, ctx);
    Status encrypted =
        EncryptStream(reader, writer, code, source.display_name, recorded_size, source.is_dir);
    Status written = writer.Finish();
    ahead.Stop();
    RETURN_IF_ERROR(encrypted);
    RETURN_IF_ERROR(written);
    return counted.count();
  };
  Status result = EncryptWithTrueSize(encrypt_pass, source.size).status();
  if (result.ok()) encrypt_tracker->EmitDone();
  growing.Finish(result);
  return result;
}

// The container as the upload sends it, from a chosen offset on, while it
// is still being written. The progress card counts only bytes beyond the
// furthest point sent before, so that after a cut it goes on where it was
// instead of starting again, and a cancelled transfer reads nothing more.
class ContainerSection : public ByteSource {
 public:
  ContainerSection(GrowingFileSource& file, ProgressTracker& tracker, CancelContextPtr ctx)
      : file_(file), tracker_(tracker), ctx_(std::move(ctx)) {}

  Status StartAt(int64_t offset) {
    RETURN_IF_ERROR(file_.StartAt(offset));
    position_ = offset;
    failure_ = Status::Ok();
    return Status::Ok();
  }

  // The furthest byte of the container read so far.
  int64_t furthest() const { return furthest_; }
  // What ended the last read that failed since StartAt (OK when none did):
  // the writing's own failure, or GrowingFile::RewrittenError().
  const Status& failure() const { return failure_; }
  // Starts the count over, for a container written anew.
  void Forget() { furthest_ = 0; }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (ctx_ && ctx_->IsCancelled()) return ctx_->Err();
    Result<size_t> n = file_.Read(buf);
    if (!n.ok()) {
      failure_ = n.status();
      return n.status();
    }
    position_ += static_cast<int64_t>(*n);
    if (position_ > furthest_) {
      if (!(ctx_ && ctx_->IsCancelled())) tracker_.Update(position_ - furthest_);
      furthest_ = position_;
    }
    return *n;
  }

 private:
  GrowingFileSource& file_;
  ProgressTracker& tracker_;
  const CancelContextPtr ctx_;
  int64_t position_ = 0;
  int64_t furthest_ = 0;
  Status failure_;
};

// Sending: streams the container in `growing` (at `container_path`) to the
// server as a form-data POST under the lookup token of `code` while it is
// being written, and answers what the server said. The POST asks the server
// to hold what arrives should the connection break off (a server that does
// not know that exchange takes it as a plain upload); after a cut the
// upload asks how much arrived and sends the rest, within `resume`'s
// bounds. Where nothing is held, it starts over, and so it does when the
// container is written anew.
TransferOutcome SendContainer(const TransferScope& transfer, const std::string& container_path,
                              GrowingFile& growing, int64_t expected_size, const std::string& code,
                              const std::string& display_name, const ServerSettings& settings,
                              ServerUrlCache& server_url, const ResumePolicy& resume) {
  const CancelContextPtr& ctx = transfer.context();
  Result<FileSource> container = OpenForReading(container_path, /*no_follow=*/true);
  if (!container.ok()) return transfer.Outcome(OutcomeCode::kContainerOpenFailed);
  const std::string token = DeriveLookupToken(code);

  ProgressTracker upload_tracker(transfer.emitter(), "upload-progress", "upload", expected_size,
                                 SpeedDisplay::kShown, ctx);
  upload_tracker.Update(0);
  // Read by the send itself, straight into libcurl's buffer: a thread
  // reading ahead would add a copy of every byte and win nothing, as the
  // container was just written and its reads do not wait for the disk.
  GrowingFileSource following(*container, growing, ctx);
  ContainerSection section(following, upload_tracker, ctx);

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
      if (!section.failure().ok()) {
        // The body itself failed: see below. The answer, if any, is to a
        // cut request.
      } else if (response.ok()) {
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
    if (!section.failure().ok()) {
      // A cancel reads as one; otherwise the container's writing failed, or
      // it is being written anew: then all of it again, from the server's
      // start too (a new upload from offset 0 drops what it held).
      if (ctx->IsCancelled()) return transfer.Failed(OutcomeCode::kServerUnreachable);
      if (!section.failure().SameAs(GrowingFile::RewrittenError())) {
        return transfer.Failed(OutcomeCode::kEncryptFailed);
      }
      section.Forget();
      offset = 0;
      continue;
    }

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
          offset = held.offset <= growing.size() ? held.offset : 0;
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
          if (Result<int64_t> size = growing.WaitFinished(ctx);
              !size.ok() || section.furthest() != *size) {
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
  std::optional<EncryptionFiles> files;
  if (PhaseFailure failed =
          OpenEncryptionFiles(transfer, source, container_path, container_file, files)) {
    return *failed;
  }

  // The upload sends the container while it is being written: a receiver
  // who has the code can follow from the first bytes on. A thread of its
  // own encrypts; it is done before anything below returns, and the upload
  // stops it when it ends without success.
  GrowingFile growing;
  const CancelContextPtr encrypt_ctx = CancelContext::ChildOf(transfer.context());
  std::thread encrypting([&] {
    try {
      (void)EncryptSource(transfer, source, code, *files, growing, encrypt_ctx);
    } catch (...) {
      growing.Finish(InternalError("the encryption failed"));
    }
  });
  bool sent_whole = false;
  ScopeExit stop_encrypting([&] {
    if (!sent_whole) encrypt_ctx->Cancel();
    encrypting.join();
  });
  TransferOutcome sent =
      SendContainer(transfer, container_path, growing, ExpectedContainerSize(source), code,
                    source.display_name, settings.server, serverURL_, settings.upload_resume);
  sent_whole = sent.succeeded();
  return sent;
}

}  // namespace velmorin

// App::UploadFile: the sending pipeline, and the texts of its outcomes.
#include "engine/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "archive/zip_folder.h"
#include "base/file_stream.h"
#include "crypto/container_writer.h"
#include "crypto/pickup_key.h"
#include "engine/app.h"
#include "engine/form_data_body.h"
#include "engine/scope_exit.h"
#include "engine/sized_encrypt.h"
#include "engine/temp_files.h"
#include "net/scheme_fallback.h"
#include "net/server_url.h"
#include "net/transfer_server.h"
#include "progress/progress_reader.h"
#include "progress/progress_tracker.h"

namespace velmorin {

namespace {

// The last element of `path` as the file system names it: the part after
// the last "/" once trailing ones are gone ("/" for a path of slashes only).
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Opens the regular file `path` for reading; `no_follow` refuses a symbolic
// link at the name. Opening never blocks: anything that is not a regular
// file (a named pipe would wait for a writer, a device could act) is
// refused once opened, judged by the opened descriptor.
Result<FileSource> OpenForReading(const std::string& path, bool no_follow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoError("open " + path);
  UniqueFd file(fd);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return IoError("stat " + path);
  if (!S_ISREG(info.st_mode)) return InvalidArgumentError("not a regular file: " + path);
  return FileSource(std::move(file));
}

// Moves `fd` back to its start; with `empty`, empties the file first.
Status Rewind(int fd, bool empty) {
  if (empty && ::ftruncate(fd, 0) != 0) return IoError("truncate");
  if (::lseek(fd, 0, SEEK_SET) != 0) return IoError("seek");
  return Status::Ok();
}

}  // namespace

std::string UploadSuccessText(std::string_view display_name) {
  return "Erfolg! '" + std::string(display_name) +
         "' wurde Ende-zu-Ende verschlüsselt hochgeladen.";
}

std::string UploadAnswerText(HttpResponse& response, std::string_view display_name) {
  switch (int status = response.status()) {
    case 200:
      return UploadSuccessText(display_name);
    case 403:
      return "Fehler: Zugriff verweigert (403).";
    case 404:
      return "Fehler: Endpunkt nicht gefunden (404).";
    case 409:
      return "Upload fehlgeschlagen. Bitte erneut versuchen.";
    case 429:
      return RateLimitMessage(response);
    default:
      return "Fehler vom Server abgelehnt (Code " + std::to_string(status) + ").";
  }
}

std::string App::UploadFile(const std::string& path, const std::string& raw_code) {
  const std::string code(TrimPickupCode(raw_code));
  if (path.empty()) return kUploadNoPathText;
  if (code.empty()) return kUploadNoCodeText;
  if (code.size() < kMinCodeBytes) return kCodeTooShortText;
  struct stat path_info;
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &path_info) != 0) {
    return kUploadPathUnreadableText;
  }
  const bool is_dir = S_ISDIR(path_info.st_mode);
  const NetworkSettings settings = networkSettings();

  TransferActivity::Scope running(activity_);  // ends last: the program's exit waits for it
  // Registered until every temporary file is gone: the guards below are
  // destroyed before this one.
  CancelContextPtr ctx = CancelContext::ChildOf(rootContext());
  setCancelFunc(ctx->CancelFunc());
  ScopeExit unregister([this] { clearCancelFunc(); });
  EventEmitter emitter = [this](const std::string& name, const nlohmann::ordered_json& args) {
    emitEvent(name, args);
  };

  // Packing a folder.
  TempFileGuard archive_file;
  std::string display_name;
  std::string source_path;
  int64_t source_size = static_cast<int64_t>(path_info.st_size);
  if (is_dir) {
    display_name = LastElement(path) + ".zip";
    source_path = TransferTempPath("transfer_", ".zip");
    ProgressTracker zip_tracker(emitter, "zip-progress", "zip", folderSize(path),
                                SpeedDisplay::kHidden, ctx);
    zip_tracker.Update(0);
    Status zipped;
    if (Result<UniqueFd> archive = createArchiveFile(source_path); archive.ok()) {
      archive_file.Arm(source_path, archive->get());
      // A folder that holds the temporary folder holds this archive too:
      // it and other transfers' files there stay out.
      zipped = zipFolder(ctx, path, std::move(*archive), &zip_tracker,
                         [](const WalkEntry& entry) { return IsTransferTempFile(entry.path); });
    } else {
      zipped = archive.status();
    }
    if (!zipped.ok()) return ctx->IsCancelled() ? kUploadCancelledText : kUploadZipFailedText;
    zip_tracker.EmitDone();
    struct stat archive_info;
    if (::stat(source_path.c_str(), &archive_info) == 0) {
      source_size = static_cast<int64_t>(archive_info.st_size);
    }
  } else {
    display_name = LastElement(path);
    source_path = path;
  }

  // Encrypting into the temporary container.
  TempFileGuard container_file;
  const std::string container_path = TransferTempPath("transfer_enc_", ".bin");
  {
    Result<FileSource> source = OpenForReading(source_path, /*no_follow=*/is_dir);
    if (!source.ok()) return kUploadOpenSourceFailedText;
    Result<UniqueFd> container = CreateExclusiveFile(container_path);
    if (!container.ok()) return kUploadCreateContainerFailedText;
    container_file.Arm(container_path, container->get());
    FileSink sink(std::move(*container));  // closed without a flush at the end of this block

    // A pass whose content ends before the size it recorded is repeated
    // with the size read (sized_encrypt.h); its progress starts anew.
    std::optional<ProgressTracker> encrypt_tracker;
    auto encrypt_pass = [&](int64_t recorded_size) -> Result<int64_t> {
      if (encrypt_tracker) {
        RETURN_IF_ERROR(Rewind(source->fd(), /*empty=*/false));
        RETURN_IF_ERROR(Rewind(sink.fd(), /*empty=*/true));
      }
      encrypt_tracker.emplace(emitter, "encrypt-progress", "encrypt", recorded_size,
                              SpeedDisplay::kHidden, ctx);
      encrypt_tracker->Update(0);
      CountingSource counted(*source);
      progressReader reader(counted, &*encrypt_tracker, ctx);
      RETURN_IF_ERROR(EncryptStream(reader, sink, code, display_name, recorded_size, is_dir));
      return counted.count();
    };
    if (!EncryptWithTrueSize(encrypt_pass, source_size).ok()) {
      return ctx->IsCancelled() ? kUploadCancelledText : kUploadEncryptFailedText;
    }
    encrypt_tracker->EmitDone();
  }
  archive_file.Remove();

  // Sending.
  struct stat container_info;
  if (::stat(container_path.c_str(), &container_info) != 0) return kUploadContainerSizeFailedText;
  Result<FileSource> container = OpenForReading(container_path, /*no_follow=*/true);
  if (!container.ok()) return kUploadContainerOpenFailedText;
  const std::string token = DeriveLookupToken(code);

  ProgressTracker upload_tracker(emitter, "upload-progress", "upload",
                                 static_cast<int64_t>(container_info.st_size), SpeedDisplay::kShown,
                                 ctx);
  upload_tracker.Update(0);
  progressReader upload_reader(*container, &upload_tracker, ctx);
  Result<std::string> boundary = NewFormBoundary();
  if (!boundary.ok()) return kRequestFailedText;
  FormDataBody body(std::move(*boundary), token, upload_reader);

  // Resolving may probe the default server: the transfer's context ends that
  // at a cancel.
  std::string base = velmorin::getServerURL(settings.server, serverURL_, ctx);
  base = PreflightUploadBase(settings.server, serverURL_, base, kUploadPreflightTimeout, ctx);

  HttpRequest request;
  request.method = "POST";
  request.url = UploadTarget(base);
  request.headers = {{"Content-Type", body.ContentType()}};
  request.body = &body;
  request.cancel = ctx;
  HttpClient client(TransferClientOptions(settings.server));
  Result<std::unique_ptr<HttpResponse>> response = client.Send(request);
  if (!response.ok()) {
    if (HttpFailureOf(response.status()) == HttpFailure::kBadRequest) return kRequestFailedText;
    return ctx->IsCancelled() ? kUploadCancelledText : kServerUnreachableText;
  }
  if ((*response)->status() == 200) upload_tracker.EmitDone();
  return UploadAnswerText(**response, display_name);
}

}  // namespace velmorin

#include "engine/plaintext_target.h"

#include <chrono>
#include <thread>
#include <vector>

#include "base/build_config.h"
#include "base/file_ops.h"
#include "cleanup/partial_downloads.h"

namespace velmorin {

namespace {

// How many numbered names beside the target are tried for a plaintext
// whose own name was taken.
constexpr int kMaxNumberedNames = 100;

// How often a pipe without a reader is looked at again.
constexpr auto kReaderPoll = std::chrono::milliseconds(20);

// The folder part of `path` with its trailing "/" ("./" for a bare name).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of(build::kPathSeparators);
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// Creates a fresh hidden file in `folder` (ending in "/") with `mode`;
// answers its descriptor and sets `*name`.
Result<UniqueFd> CreateHidden(const std::string& folder, uint32_t mode, std::string* name) {
  for (int attempt = 0;; ++attempt) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    *name = folder + std::string(kPartialDownloadPrefix) +
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
            std::string(kPartialDownloadSuffix);
    bool name_taken = false;
    Result<UniqueFd> fd = CreateNewFile(*name, mode, &name_taken);
    if (fd.ok() || !name_taken || attempt == 3) return fd;
  }
}

// Opens the pipe or device `path` for writing only; a pipe without a reader
// is tried again until one comes or `ctx` is cancelled.
Result<UniqueFd> OpenSpecial(const std::string& path, const CancelContextPtr& ctx) {
  while (true) {
    bool no_reader = false;
    Result<UniqueFd> fd = OpenForWritingOnly(path, &no_reader);
    if (fd.ok() || !no_reader || !ctx || ctx->IsCancelled()) return fd;
    std::this_thread::sleep_for(kReaderPoll);
  }
}

}  // namespace

std::string NumberedName(const std::string& path, int n) {
  const size_t slash = path.find_last_of(build::kPathSeparators);
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= name_start) dot = path.size();
  return path.substr(0, dot) + " (" + std::to_string(n) + ")" + path.substr(dot);
}

Result<std::unique_ptr<PlaintextTarget>> PlaintextTarget::Open(const std::string& save_path,
                                                               const CancelContextPtr& ctx,
                                                               const FileSystem& fs) {
  if (save_path.find('\0') != std::string::npos) return InvalidArgumentError("NUL in path");
  auto make = [&](Kind kind, UniqueFd fd, std::string written, std::string final_path) {
    return std::unique_ptr<PlaintextTarget>(new PlaintextTarget(
        kind, std::move(fd), save_path, std::move(written), std::move(final_path), fs));
  };

  Result<FileInfo> info = GetFileInfo(save_path, /*follow_links=*/true);
  if (!info.ok()) {
    if (info.status().code() != StatusCode::kNotFound) return info.status();
    if (GetFileInfo(save_path, /*follow_links=*/false).ok()) {
      return IoError("dangling link at " + save_path);  // never created through
    }
    const std::string folder = FolderOf(save_path);
    (void)removeStalePartialDownloads(folder);
    std::string hidden;
    if (Result<UniqueFd> fd = CreateHidden(folder, 0666, &hidden); fd.ok()) {
      return make(Kind::kFresh, std::move(*fd), hidden, save_path);
    }
    ASSIGN_OR_RETURN(UniqueFd fd, CreateNewFile(save_path, 0666));
    return make(Kind::kCreatedInPlace, std::move(fd), save_path, "");
  }

  if (!info->is_regular() && !info->is_folder()) {
    // A pipe or a device: written in place, for writing only, so that a
    // reader that goes fails the write.
    ASSIGN_OR_RETURN(UniqueFd fd, OpenSpecial(save_path, ctx));
    ASSIGN_OR_RETURN(std::unique_ptr<PipeSink> pipe, PipeSink::Create(std::move(fd)));
    std::unique_ptr<PlaintextTarget> target = make(Kind::kSpecial, UniqueFd(), save_path, "");
    target->pipe_ = std::move(pipe);
    return target;
  }

  // A file. Opening it for writing, untruncated, also tells that it could
  // be overwritten at all (a folder cannot).
  ASSIGN_OR_RETURN(UniqueFd existing, OpenForUpdate(save_path));
  ASSIGN_OR_RETURN(const FileInfo opened, GetFileInfo(existing.get()));
  if (!opened.is_regular()) return IoError("no regular file at " + save_path);

  ASSIGN_OR_RETURN(const std::string file, ResolvePath(save_path));
  const std::string folder = FolderOf(file);
  (void)removeStalePartialDownloads(folder);
  std::string hidden;
  if (Result<UniqueFd> fd = CreateHidden(folder, 0600, &hidden); fd.ok()) {
    CopyPermissions(fd->get(), opened.mode);
    std::unique_ptr<PlaintextTarget> target = make(Kind::kReplacing, std::move(*fd), hidden, file);
    target->replaced_ = opened;
    target->replaced_fd_ = std::move(existing);
    return target;
  }
  return make(Kind::kTruncatedInPlace, std::move(existing), save_path, "");
}

PlaintextTarget::PlaintextTarget(Kind kind, UniqueFd fd, std::string asked, std::string written,
                                 std::string final_path, const FileSystem& fs)
    : kind_(kind),
      fs_(fs),
      sink_(std::move(fd)),
      asked_(std::move(asked)),
      written_(std::move(written)),
      final_path_(std::move(final_path)) {
  if (kind_ == Kind::kFresh || kind_ == Kind::kReplacing || kind_ == Kind::kCreatedInPlace) {
    partial_.Arm(written_, sink_.fd());
  }
}

PlaintextTarget::~PlaintextTarget() {
  if (!done_) Undo();
}

Status PlaintextTarget::Begin() {
  if (kind_ != Kind::kTruncatedInPlace || empty_again_.valid()) return Status::Ok();
  ASSIGN_OR_RETURN(empty_again_, DuplicateFd(sink_.fd()));
  return TruncateToEmpty(sink_.fd());
}

void PlaintextTarget::Interrupt() {
  if (pipe_) pipe_->Interrupt();
}

void PlaintextTarget::Undo() {
  done_ = true;
  partial_.Remove();
  if (empty_again_.valid()) (void)TruncateToEmpty(empty_again_.get());
}

Result<std::string> PlaintextTarget::Commit() {
  switch (kind_) {
    case Kind::kFresh:
      return PlaceHidden();
    case Kind::kReplacing:
      // On the disk before it takes the place of the old content.
      if (Status closed = sink_.Close(); !closed.ok()) {
        Undo();
        return closed;
      }
      return PlaceHidden();
    case Kind::kCreatedInPlace:
    case Kind::kTruncatedInPlace:
      return Placed(written_);
    case Kind::kSpecial:
      done_ = true;
      return asked_;
  }
  return InternalError("unknown target kind");
}

Result<std::string> PlaintextTarget::PlaceHidden() {
  if (kind_ == Kind::kFresh) {
    bool taken = false;
    if (PlaceAt(final_path_, &taken).ok()) return Placed(final_path_);
    return Placed(PlaceBeside());
  }
  // Replacing: only the file that was opened, never one that took its name
  // meanwhile.
  Result<FileInfo> now = GetFileInfo(final_path_, /*follow_links=*/false);
  // Held open until now, so that no other file can have been given its id.
  (void)replaced_fd_.reset();  // Windows replaces no file that is open
  if (now.ok() && now->same_entry(replaced_)) {
    if (fs_.RenameReplacing(written_, final_path_).ok()) return Placed(final_path_);
    // It may not be replaced: its content is.
    if (Result<UniqueFd> fd = OpenForUpdate(final_path_); fd.ok()) {
      Result<FileInfo> opened = GetFileInfo(fd->get());
      if (opened.ok() && opened->same_entry(replaced_) && CopyHiddenInto(fd->get()).ok()) {
        partial_.Remove();
        return Placed(final_path_);
      }
    }
  }
  return Placed(PlaceBeside());
}

Status PlaintextTarget::PlaceAt(const std::string& name, bool* taken) {
  *taken = false;
  Status renamed = fs_.RenameNoReplace(written_, name, taken);
  if (renamed.ok() || *taken) return renamed;
  // The file system cannot rename without replacing: the name is claimed
  // with an empty file of our own, which the plaintext then replaces, or
  // fills where it cannot be replaced either.
  ASSIGN_OR_RETURN(UniqueFd claimed, fs_.CreateNewFile(name, 0666, taken));
  ASSIGN_OR_RETURN(const FileInfo ours, GetFileInfo(claimed.get()));
  (void)claimed.reset();  // Windows replaces no file that is open
  if (fs_.RenameReplacing(written_, name).ok()) return Status::Ok();
  Result<UniqueFd> fd = OpenForUpdate(name);
  Status copied = fd.status();
  if (fd.ok()) {
    Result<FileInfo> opened = GetFileInfo(fd->get());
    copied = opened.ok() && opened->same_entry(ours) ? CopyHiddenInto(fd->get())
                                                     : IoError("replaced meanwhile: " + name);
  }
  if (!copied.ok()) {
    if (fd.ok()) (void)RemoveFile(name);
    return copied;
  }
  partial_.Remove();
  return Status::Ok();
}

std::string PlaintextTarget::PlaceBeside() {
  for (int n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = NumberedName(final_path_, n);
    bool taken = false;
    if (PlaceAt(name, &taken).ok()) return name;
    if (!taken) break;
  }
  return written_;  // the hidden file keeps it
}

Status PlaintextTarget::CopyHiddenInto(int fd) {
  ASSIGN_OR_RETURN(FileSource hidden, FileSource::Open(written_));
  RETURN_IF_ERROR(TruncateToEmpty(fd));
  RETURN_IF_ERROR(SeekToStart(fd));
  std::vector<uint8_t> buffer(size_t{1} << 20);
  while (true) {
    ASSIGN_OR_RETURN(size_t n, hidden.Read(buffer));
    if (n == 0) break;
    RETURN_IF_ERROR(WriteToFd(fd, {buffer.data(), n}));
  }
  // On the disk before it counts as saved; the caller's descriptor stays open.
  ASSIGN_OR_RETURN(UniqueFd copy, DuplicateFd(fd));
  return FileSink(std::move(copy)).Close();
}

std::string PlaintextTarget::Placed(std::string path) {
  done_ = true;
  partial_.Disarm();
  (void)MarkAsFromElsewhere(path);
  const std::string& asked_place = final_path_.empty() ? written_ : final_path_;
  return path == asked_place ? asked_ : path;
}

}  // namespace velmorin

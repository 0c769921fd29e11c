#include "engine/plaintext_target.h"

#include <chrono>

#include "base/build_config.h"
#include "base/file_info.h"
#include "base/file_ops.h"
#include "cleanup/partial_downloads.h"

namespace velmorin {

namespace {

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

}  // namespace

Result<std::unique_ptr<PlaintextTarget>> PlaintextTarget::Open(const std::string& save_path) {
  if (save_path.find('\0') != std::string::npos) return InvalidArgumentError("NUL in path");
  auto make = [](Kind kind, UniqueFd fd, std::string written, std::string final_path) {
    return std::unique_ptr<PlaintextTarget>(
        new PlaintextTarget(kind, std::move(fd), std::move(written), std::move(final_path)));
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

  // It exists. Opening it for writing, untruncated, also tells that it
  // could be overwritten at all (a folder cannot).
  ASSIGN_OR_RETURN(UniqueFd existing, OpenForUpdate(save_path));
  ASSIGN_OR_RETURN(const FileInfo opened, GetFileInfo(existing.get()));
  if (!opened.is_regular()) return make(Kind::kSpecial, std::move(existing), save_path, "");

  ASSIGN_OR_RETURN(const std::string file, ResolvePath(save_path));
  const std::string folder = FolderOf(file);
  (void)removeStalePartialDownloads(folder);
  std::string hidden;
  if (Result<UniqueFd> fd = CreateHidden(folder, 0600, &hidden); fd.ok()) {
    CopyPermissions(fd->get(), opened.mode);
    return make(Kind::kReplacing, std::move(*fd), hidden, file);
  }
  RETURN_IF_ERROR(TruncateToEmpty(existing.get()));
  return make(Kind::kTruncatedInPlace, std::move(existing), save_path, "");
}

PlaintextTarget::PlaintextTarget(Kind kind, UniqueFd fd, std::string written,
                                 std::string final_path)
    : kind_(kind),
      sink_(std::move(fd)),
      written_(std::move(written)),
      final_path_(std::move(final_path)) {
  switch (kind_) {
    case Kind::kFresh:
    case Kind::kReplacing:
    case Kind::kCreatedInPlace:
      partial_.Arm(written_, sink_.fd());
      break;
    case Kind::kTruncatedInPlace:
      if (Result<UniqueFd> copy = DuplicateFd(sink_.fd()); copy.ok()) {
        empty_again_ = std::move(copy).value();
      }
      break;
    case Kind::kSpecial:
      break;
  }
}

PlaintextTarget::~PlaintextTarget() {
  if (!done_) Undo();
}

void PlaintextTarget::Undo() {
  done_ = true;
  partial_.Remove();
  if (empty_again_.valid()) (void)TruncateToEmpty(empty_again_.get());
}

Status PlaintextTarget::Commit() {
  Status placed;
  if (kind_ == Kind::kFresh) {
    placed = RenameNoReplace(written_, final_path_);
  } else if (kind_ == Kind::kReplacing) {
    placed = sink_.Close();  // on the disk before it takes the place of the old content
    if (placed.ok()) placed = RenameReplacing(written_, final_path_);
  }
  if (!placed.ok()) {
    Undo();
    return placed;
  }
  done_ = true;
  partial_.Disarm();
  return Status::Ok();
}

}  // namespace velmorin

#include "engine/plaintext_target.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/open_posix.h"
#include "base/system_error.h"
#include "cleanup/partial_downloads.h"

namespace velmorin {

namespace {

// The folder part of `path` with its trailing "/" ("./" for a bare name).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// Creates a fresh hidden file in `folder` (ending in "/") with `mode`;
// answers its descriptor and sets `*name`.
Result<UniqueFd> CreateHidden(const std::string& folder, mode_t mode, std::string* name) {
  for (int attempt = 0;; ++attempt) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    *name = folder + std::string(kPartialDownloadPrefix) +
            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
            std::string(kPartialDownloadSuffix);
    int fd = OpenRetryingOnSignal(*name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST || attempt == 3) return ErrnoError("create", *name, errno);
  }
}

// Renames `from` to `to` unless something has that name.
Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Status::Ok();
  }
  if (errno != EINVAL && errno != ENOSYS) return ErrnoError("rename", from, errno);
  // The file system cannot rename that way: a hard link cannot replace
  // anything either.
  if (::link(from.c_str(), to.c_str()) != 0) return ErrnoError("link", from, errno);
  (void)::unlink(from.c_str());
  return Status::Ok();
}

}  // namespace

Result<std::unique_ptr<PlaintextTarget>> PlaintextTarget::Open(const std::string& save_path) {
  if (save_path.find('\0') != std::string::npos) return InvalidArgumentError("NUL in path");
  auto make = [](Kind kind, UniqueFd fd, std::string written, std::string final_path) {
    return std::unique_ptr<PlaintextTarget>(
        new PlaintextTarget(kind, std::move(fd), std::move(written), std::move(final_path)));
  };

  struct stat info;
  if (::stat(save_path.c_str(), &info) != 0) {
    if (errno != ENOENT) return ErrnoError("examine", save_path, errno);
    struct stat link_info;
    if (::lstat(save_path.c_str(), &link_info) == 0) {
      return IoError("dangling link at " + save_path);  // never created through
    }
    const std::string folder = FolderOf(save_path);
    (void)removeStalePartialDownloads(folder);
    std::string hidden;
    if (Result<UniqueFd> fd = CreateHidden(folder, 0666, &hidden); fd.ok()) {
      return make(Kind::kFresh, std::move(*fd), hidden, save_path);
    }
    int fd = OpenRetryingOnSignal(save_path, O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return ErrnoError("create", save_path, errno);
    return make(Kind::kCreatedInPlace, UniqueFd(fd), save_path, "");
  }

  // It exists. Opening it for writing, untruncated, also tells that it
  // could be overwritten at all (a folder cannot).
  UniqueFd existing(OpenRetryingOnSignal(save_path, O_RDWR, 0));
  if (!existing.valid()) return ErrnoError("open", save_path, errno);
  if (::fstat(existing.get(), &info) != 0) return ErrnoError("examine", save_path, errno);
  if (!S_ISREG(info.st_mode)) return make(Kind::kSpecial, std::move(existing), save_path, "");

  std::unique_ptr<char, decltype(&std::free)> real(::realpath(save_path.c_str(), nullptr),
                                                   &std::free);
  if (!real) return ErrnoError("resolve", save_path, errno);
  const std::string file(real.get());
  const std::string folder = FolderOf(file);
  (void)removeStalePartialDownloads(folder);
  std::string hidden;
  if (Result<UniqueFd> fd = CreateHidden(folder, 0600, &hidden); fd.ok()) {
    (void)::fchmod(fd->get(), info.st_mode & 0777);
    return make(Kind::kReplacing, std::move(*fd), hidden, file);
  }
  if (::ftruncate(existing.get(), 0) != 0) return ErrnoError("truncate", save_path, errno);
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
      empty_again_ = UniqueFd(::fcntl(sink_.fd(), F_DUPFD_CLOEXEC, 0));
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
  if (empty_again_.valid()) (void)::ftruncate(empty_again_.get(), 0);
}

Status PlaintextTarget::Commit() {
  Status placed;
  if (kind_ == Kind::kFresh) {
    placed = RenameNoReplace(written_, final_path_);
  } else if (kind_ == Kind::kReplacing) {
    placed = sink_.Close();  // on the disk before it takes the place of the old content
    if (placed.ok() && ::rename(written_.c_str(), final_path_.c_str()) != 0) {
      placed = ErrnoError("rename", written_, errno);
    }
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

#include "archive/zip_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "archive/folder_walk.h"
#include "archive/zip_writer.h"
#include "base/open_posix.h"
#include "base/system_error.h"

namespace velmorin {

namespace {

// Writes to a descriptor it does not own.
class DescriptorSink : public ByteSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("cannot write", "archive", errno);
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return Status::Ok();
  }

 private:
  int fd_;
};

// Opens a walked entry whose content goes into the archive. Answers an
// invalid descriptor for entries that are left out.
Result<UniqueFd> OpenContent(const WalkEntry& entry, struct stat* info) {
  const mode_t type = entry.info.st_mode & S_IFMT;
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (type == S_IFLNK) {
    // Follow the link only to a regular file; never open anything else.
    if (stat(entry.path.c_str(), info) != 0 || !S_ISREG(info->st_mode)) return UniqueFd();
  } else if (type == S_IFREG) {
    flags |= O_NOFOLLOW;
  } else {
    return UniqueFd();  // FIFO, socket, device
  }
  UniqueFd fd(OpenRetryingOnSignal(entry.path, flags));
  if (!fd.valid()) {
    // A link whose target vanished in the meantime is a dangling link now.
    if (type == S_IFLNK && errno == ENOENT) return UniqueFd();
    return ErrnoError("cannot open", entry.path, errno);
  }
  if (fstat(fd.get(), info) != 0) return ErrnoError("cannot examine", entry.path, errno);
  if (!S_ISREG(info->st_mode)) return UniqueFd();
  return fd;
}

Status ReadAll(int fd, std::span<uint8_t> buf, size_t* got, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return Status::Ok();
    }
    if (errno != EINTR) return ErrnoError("cannot read", path, errno);
  }
}

// What zipFolder leaves out: the archive file it writes (by identity) and
// whatever the caller names.
struct Exclusions {
  std::optional<std::pair<dev_t, ino_t>> archive;
  LeaveOut leave_out;
};

class FolderPacker {
 public:
  FolderPacker(const CancelContextPtr& ctx, ZipWriter& zip, const BytesRead& bytes_read,
               const Exclusions& excluded)
      : ctx_(ctx), zip_(zip), bytes_read_(bytes_read), excluded_(excluded), buf_(kZipCopyBuffer) {}

  // Entries inside a folder that was left out come after it in walk order
  // and share its relative path as their prefix.
  Status Visit(const WalkEntry& entry) {
    if (!skipped_folder_.empty() && entry.relative.starts_with(skipped_folder_)) {
      return Status::Ok();
    }
    skipped_folder_.clear();
    if (!entry.relative.empty() && excluded_.leave_out && excluded_.leave_out(entry)) {
      if (entry.examined && S_ISDIR(entry.info.st_mode)) skipped_folder_ = entry.relative + "/";
      return Status::Ok();
    }
    RETURN_IF_ERROR(entry.error);
    if (ctx_) RETURN_IF_ERROR(ctx_->Err());
    if (entry.relative.empty()) return Status::Ok();  // the source folder itself

    if (S_ISDIR(entry.info.st_mode)) {
      return zip_.BeginEntry({.name = entry.relative + "/",
                              .is_folder = true,
                              .mode = entry.info.st_mode,
                              .mtime = entry.info.st_mtim.tv_sec});
    }
    struct stat info {};
    ASSIGN_OR_RETURN(UniqueFd fd, OpenContent(entry, &info));
    if (!fd.valid()) return Status::Ok();
    if (excluded_.archive == std::pair(info.st_dev, info.st_ino)) return Status::Ok();
    RETURN_IF_ERROR(zip_.BeginEntry({.name = entry.relative,
                                     .is_folder = false,
                                     .mode = info.st_mode,
                                     .mtime = info.st_mtim.tv_sec,
                                     .size_hint = static_cast<uint64_t>(info.st_size)}));
    for (;;) {
      if (ctx_) RETURN_IF_ERROR(ctx_->Err());
      size_t n = 0;
      RETURN_IF_ERROR(ReadAll(fd.get(), buf_, &n, entry.path));
      if (n == 0) break;
      RETURN_IF_ERROR(zip_.WriteData({buf_.data(), n}));
      if (bytes_read_) bytes_read_(static_cast<int64_t>(n));
    }
    return zip_.EndEntry();
  }

 private:
  const CancelContextPtr& ctx_;
  ZipWriter& zip_;
  const BytesRead& bytes_read_;
  const Exclusions& excluded_;
  std::vector<uint8_t> buf_;
  std::string skipped_folder_;  // relative path + "/" of the folder left out last
};

Status PackFolder(const CancelContextPtr& ctx, const std::string& source_folder, ByteSink& archive,
                  const BytesRead& bytes_read, const Exclusions& excluded) {
  ASSIGN_OR_RETURN(std::unique_ptr<ZipWriter> zip,
                   ZipWriter::Create(archive, {.level = kZipLevel}));
  FolderPacker packer(ctx, *zip, bytes_read, excluded);
  Status walked =
      walkFolder(source_folder, [&](const WalkEntry& entry) { return packer.Visit(entry); });
  Status finished = zip->Finish();
  return walked.ok() ? finished : walked;
}

}  // namespace

int64_t folderSize(const std::string& folder) {
  int64_t total = 0;
  (void)walkFolder(folder, [&](const WalkEntry& entry) {
    if (!entry.examined) return Status::Ok();
    if (S_ISREG(entry.info.st_mode)) {
      total += entry.info.st_size;
    } else if (S_ISLNK(entry.info.st_mode)) {
      struct stat target {};
      if (stat(entry.path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
        total += target.st_size;
      }
    }
    return Status::Ok();
  });
  return total == 0 ? 1 : total;
}

Result<UniqueFd> createArchiveFile(const std::string& path) {
  UniqueFd fd(CreateExclusive(path, O_RDWR));
  if (!fd.valid()) return ErrnoError("cannot create", path, errno);
  return fd;
}

Status zipFolder(const CancelContextPtr& ctx, const std::string& source_folder, ByteSink& archive,
                 const BytesRead& bytes_read) {
  return PackFolder(ctx, source_folder, archive, bytes_read, Exclusions{});
}

Status zipFolder(const CancelContextPtr& ctx, const std::string& source_folder, UniqueFd archive,
                 const BytesRead& bytes_read, const LeaveOut& leave_out) {
  if (!archive.valid()) return InvalidArgumentError("zipFolder: no archive file");
  Exclusions excluded{.leave_out = leave_out};
  struct stat self {};
  if (fstat(archive.get(), &self) != 0) return ErrnoError("cannot examine", "archive", errno);
  excluded.archive = std::pair(self.st_dev, self.st_ino);
  DescriptorSink sink(archive.get());
  Status packed = PackFolder(ctx, source_folder, sink, bytes_read, excluded);
  Status closed = archive.reset();
  return packed.ok() ? closed : packed;
}

}  // namespace velmorin

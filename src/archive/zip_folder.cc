#include "archive/zip_folder.h"

#include <optional>
#include <utility>
#include <vector>

#include "archive/folder_walk.h"
#include "archive/zip_writer.h"
#include "base/file_info.h"
#include "base/file_ops.h"

namespace velmorin {

namespace {

// `failed` ("open <path>: <text>") as "cannot open <path>: <text>".
Status Cannot(const Status& failed) { return IoError("cannot " + failed.message()); }

// Writes to a descriptor it does not own.
class DescriptorSink : public ByteSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  Status Write(std::span<const uint8_t> data) override {
    Status written = WriteToFd(fd_, data);
    if (!written.ok()) return IoError("cannot write archive: " + written.message());
    return written;
  }

 private:
  int fd_;
};

// Opens a walked entry whose content goes into the archive: a regular file,
// or a link to one (never anything else: a named pipe, a socket, a device).
// Answers an invalid descriptor for entries that are left out, and sets
// `*info` to what the opened file is.
Result<UniqueFd> OpenContent(const WalkEntry& entry, FileInfo* info) {
  const bool link = entry.info.is_link();
  if (link) {
    Result<FileInfo> target = GetFileInfo(entry.path, /*follow_links=*/true);
    if (!target.ok() || !target->is_regular()) return UniqueFd();
  } else if (!entry.info.is_regular()) {
    return UniqueFd();
  }
  Result<UniqueFd> fd = OpenNonBlockingForReading(entry.path, /*no_follow=*/!link);
  if (!fd.ok()) {
    // A link whose target vanished in the meantime is a dangling link now.
    if (link && fd.status().code() == StatusCode::kNotFound) return UniqueFd();
    return Cannot(fd.status());
  }
  ASSIGN_OR_RETURN(*info, GetFileInfo(fd->get()));
  if (!info->is_regular()) return UniqueFd();
  return std::move(fd).value();
}

Status ReadAll(int fd, std::span<uint8_t> buf, size_t* got, const std::string& path) {
  Result<size_t> n = ReadFromFd(fd, buf);
  if (!n.ok()) return IoError("cannot read " + path + ": " + n.status().message());
  *got = *n;
  return Status::Ok();
}

// What zipFolder leaves out: the archive file it writes (by identity) and
// whatever the caller names.
struct Exclusions {
  std::optional<FileInfo> archive;  // compared by identity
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
      if (entry.examined && entry.info.is_folder()) skipped_folder_ = entry.relative + "/";
      return Status::Ok();
    }
    RETURN_IF_ERROR(entry.error);
    if (ctx_) RETURN_IF_ERROR(ctx_->Err());
    if (entry.relative.empty()) return Status::Ok();  // the source folder itself

    if (entry.info.is_folder()) {
      return zip_.BeginEntry({.name = entry.relative + "/",
                              .is_folder = true,
                              .mode = entry.info.mode,
                              .mtime = entry.info.mtime});
    }
    FileInfo info;
    ASSIGN_OR_RETURN(UniqueFd fd, OpenContent(entry, &info));
    if (!fd.valid()) return Status::Ok();
    if (excluded_.archive && excluded_.archive->same_entry(info)) return Status::Ok();
    RETURN_IF_ERROR(zip_.BeginEntry({.name = entry.relative,
                                     .is_folder = false,
                                     .mode = info.mode,
                                     .mtime = info.mtime,
                                     .size_hint = static_cast<uint64_t>(info.size)}));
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
    if (entry.info.is_regular()) {
      total += entry.info.size;
    } else if (entry.info.is_link()) {
      Result<FileInfo> target = GetFileInfo(entry.path, /*follow_links=*/true);
      if (target.ok() && target->is_regular()) total += target->size;
    }
    return Status::Ok();
  });
  return total == 0 ? 1 : total;
}

Result<UniqueFd> createArchiveFile(const std::string& path) {
  Result<UniqueFd> fd = CreateNewFile(path, 0600);
  if (!fd.ok()) return Cannot(fd.status());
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
  ASSIGN_OR_RETURN(excluded.archive, GetFileInfo(archive.get()));
  DescriptorSink sink(archive.get());
  Status packed = PackFolder(ctx, source_folder, sink, bytes_read, excluded);
  Status closed = archive.reset();
  return packed.ok() ? closed : packed;
}

}  // namespace velmorin

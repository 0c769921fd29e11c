/*
 * Decides where a received file is saved and reserves it. The sender's name is cleaned and joined
 * with `output`, then the file is created exclusively or, if allowed, an existing one is accepted.
 * A target that created its file removes it when destroyed, while it is still that empty file.
 */
#include "cli/save_target.h"

#include "base/build_config.h"
#include "base/file_info.h"
#include "base/file_ops.h"
#include "base/system_error.h"
#include "engine/safe_file_name.h"

namespace velmorin::cli {

namespace {

Status CannotWrite(const std::string& path, const Status& error) {
  return IoError("cannot write '" + path + "': " + SystemText(error));
}

}  // namespace

std::string DefaultSaveName(const std::string& sender_name) {
  std::string name = SafeFileName(sender_name);
  const size_t visible = name.find_first_not_of('.');
  // A name made only of dots, such as "..", has nothing visible left and falls back to
  // kFallbackFileName.
  if (visible == std::string::npos) return kFallbackFileName;
  // Once more: without its dots the rest may be a device name (".con").
  return SafeFileName(std::string_view(name).substr(visible));
}

std::string ChooseSavePath(const std::optional<std::string>& output,
                           const std::string& sender_name) {
  const std::string name = DefaultSaveName(sender_name);
  if (!output) return name;
  if (Result<FileInfo> info = GetFileInfo(*output, /*follow_links=*/true);
      info.ok() && info->is_folder()) {
    const std::string_view separators = build::kPathSeparators;
    // With output "out/" the result is "out/NAME"; with "out" the first of kPathSeparators is
    // inserted between folder and name.
    if (!output->empty() && separators.find(output->back()) != std::string_view::npos) {
      return *output + name;
    }
    return *output + separators.front() + name;
  }
  return *output;
}

Result<SaveTarget> SaveTarget::Reserve(const std::string& path, Overwrite overwrite) {
  bool exists = false;
  // `exists` separates a failure caused by the file already being there from any other error.
  Result<UniqueFd> created = CreateNewFile(path, 0666, &exists);
  if (created.ok()) {
    Result<FileInfo> identity = GetFileInfo(created->get());
    if (!identity.ok()) {
      (void)created->reset();
      (void)RemoveFile(path);
      return CannotWrite(path, identity.status());
    }
    return SaveTarget(path, /*created=*/true, *identity);
  }
  if (!exists) return CannotWrite(path, created.status());
  if (overwrite == Overwrite::kRefuse) {
    return IoError("'" + path + "' already exists; use --force to overwrite it");
  }
  // Opening only proves the existing file can be written; created_ stays false, so the destructor
  // never removes it.
  Result<UniqueFd> existing = OpenForUpdate(path);
  if (!existing.ok()) return CannotWrite(path, existing.status());
  return SaveTarget(path, /*created=*/false);
}

SaveTarget::SaveTarget(SaveTarget&& other) noexcept
    : path_(std::move(other.path_)), created_(other.created_), identity_(other.identity_) {
  // Clearing the source's flag leaves only one object that may remove the file.
  other.created_ = false;
}

SaveTarget::~SaveTarget() {
  if (!created_) return;
  Result<FileInfo> now = GetFileInfo(path_, /*follow_links=*/false);
  // Still empty as well: the reservation was closed, so on POSIX systems a
  // file made after its removal may have been given its inode number.
  if (now.ok() && now->same_entry(identity_) && now->size == 0) (void)RemoveFile(path_);
}

}  // namespace velmorin::cli

/*
 * Implements the start-up sweep of leftover profile folders and transfer files, the exit-time
 * retried removal, and the creation of each run's profile folder. These sit on top of the platform
 * hooks in cleanup_internal: path comparison, ownership, in-use checks, single-file removal and
 * unique folder creation. Every removal goes through a RemovalOps; systemRemovalOps binds
 * RemoveTree, RemoveFileEntry and a real sleep. The sweep lists the folder once and judges each
 * entry by name, then type, then owner, then open state.
 */
#include "cleanup/temp_cleanup.h"

#include <thread>
#include <vector>

#include "base/file_info.h"
#include "base/file_ops.h"
#include "base/path_element.h"
#include "base/temp_dir.h"
#include "cleanup/cleanup_platform.h"

namespace velmorin {
namespace {

using cleanup_internal::ComparablePath;
using cleanup_internal::InUseCheck;
using cleanup_internal::OwnedByThisUser;

// Blank means empty or only ASCII whitespace: " \t" is blank, so a root or kept path written that
// way is treated as absent.
bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Whether a query of `path` reports that nothing exists there.
bool IsGone(const std::string& path) {
  Result<FileInfo> info = GetFileInfo(path, /*follow_links=*/false);
  // Only kNotFound counts as gone. A query that fails for another reason, such as permission,
  // leaves the entry counted as present, so removeDirWithRetry keeps trying.
  return !info.ok() && info.status().code() == StatusCode::kNotFound;
}

// Removes depth first without following links, so a link to a folder is removed as a file. A
// failing child does not stop the walk; the first error met becomes the result.
Status RemoveTree(const std::string& path) {
  Result<FileInfo> info = GetFileInfo(path, /*follow_links=*/false);
  if (!info.ok()) {
    if (info.status().code() == StatusCode::kNotFound) return Status::Ok();
    return info.status();
  }
  if (!info->is_folder()) {
    Status removed = cleanup_internal::RemoveOneFile(path);
    // An entry that vanished between the query and the removal counts as removed.
    return removed.code() == StatusCode::kNotFound ? Status::Ok() : removed;
  }
  Status first;
  // A name that cannot be named cannot be removed either; the folder then
  // stays, and the rest goes.
  Result<std::vector<std::string>> names = ListFolder(path, UnreadableNames::kSkip);
  if (!names.ok()) first = names.status();
  // When listing failed, the loop runs over an empty list and the folder's own removal is still
  // tried; that removal fails if entries remain.
  for (const std::string& name : names.ok() ? *names : std::vector<std::string>()) {
    Status child = RemoveTree(JoinPath(path, name));
    if (!child.ok() && first.ok()) first = child;
  }
  Status removed = RemoveEmptyFolder(path);
  // kNotFound here means the folder vanished meanwhile, which is the wanted end, so it is not
  // recorded as an error.
  if (!removed.ok() && removed.code() != StatusCode::kNotFound && first.ok()) first = removed;
  return first;
}

Status RemoveFileEntry(const std::string& path) { return cleanup_internal::RemoveOneFile(path); }

bool HasPrefixAndSuffix(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

}  // namespace

std::string userTempDir() {
  Result<std::string> dir = TempDir();
  return dir.ok() ? std::move(dir).value() : std::string("/tmp");
}

Result<std::string> createEphemeralWebViewDir(const std::string& parent) {
  return cleanup_internal::MakeUniqueFolder(IsBlank(parent) ? userTempDir() : parent,
                                            kWebViewDirPrefix);
}

bool isOrphanedTransferFile(std::string_view name) {
  return HasPrefixAndSuffix(name, kTransferContainerPrefix, kTransferContainerSuffix) ||
         HasPrefixAndSuffix(name, kTransferArchivePrefix, kTransferArchiveSuffix);
}

const RemovalOps& systemRemovalOps() {
  static const RemovalOps ops{
      .remove_tree = RemoveTree,
      .remove_file = RemoveFileEntry,
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return ops;
}

int cleanupOrphanedTempEntries(const std::string& root, const std::string& kept,
                               const RemovalOps& ops) {
  const std::string root_dir = IsBlank(root) ? userTempDir() : root;
  const bool has_kept = !IsBlank(kept);
  // Cleaned once, then compared with each folder's cleaned path. For example, kept
  // "/tmp/velmorin_wv2_ab/" matches the entry "/tmp/velmorin_wv2_ab" once trailing separators are
  // dropped.
  const std::string kept_key = has_kept ? ComparablePath(kept) : std::string();

  // The folder is shared with every other program: a name of theirs that
  // has no UTF-8 form is none of ours and is passed over.
  Result<std::vector<std::string>> names = ListFolder(root_dir, UnreadableNames::kSkip);
  if (!names.ok()) return 0;
  // One check serves the whole sweep. It is consulted last for each entry, only after the name,
  // type and owner tests pass.
  InUseCheck in_use(root_dir);

  int count = 0;
  for (const std::string& name : *names) {
    // Only names of ours are examined: the folder is shared with every
    // other program.
    if (!name.starts_with(kWebViewDirPrefix) && !isOrphanedTransferFile(name)) continue;
    const std::string full = JoinPath(root_dir, name);
    // As the listing reports it: a link is no folder.
    Result<FileInfo> info = GetFileInfo(full, /*follow_links=*/false);
    if (!info.ok()) continue;
    if (info->is_folder()) {
      // A folder with a transfer-file name is skipped. A non-folder with the profile prefix and no
      // transfer-file name falls through both branches untouched.
      if (!name.starts_with(kWebViewDirPrefix)) continue;
      if (has_kept && ComparablePath(full) == kept_key) continue;
      if (!OwnedByThisUser(full) || in_use(name)) continue;
      if (ops.remove_tree(full).ok() && IsGone(full)) ++count;
    } else if (isOrphanedTransferFile(name)) {
      if (!OwnedByThisUser(full) || in_use(name)) continue;
      if (ops.remove_file(full).ok()) ++count;
    }
  }
  return count;
}

Status removeDirWithRetry(const std::string& dir, int attempts, std::chrono::milliseconds delay,
                          const RemovalOps& ops) {
  if (IsBlank(dir)) return Status::Ok();
  // Zero or negative counts are raised to one, so the tree is always tried at least once.
  if (attempts < 1) attempts = 1;
  Status last;
  for (int i = 0; i < attempts; ++i) {
    last = ops.remove_tree(dir);
    // Success is judged by absence, not by the returned status: an attempt that reports an error
    // but leaves nothing still answers OK.
    if (IsGone(dir)) return Status::Ok();
    // No wait follows the last attempt. With kRemoveAttempts 20 and kRemoveDelay 150 ms, this
    // waits at most 19 times, 2850 ms in all.
    if (i + 1 < attempts && delay > std::chrono::milliseconds::zero()) ops.sleep(delay);
  }
  if (last.ok()) return IoError("folder still present after removal: " + dir);
  return last;
}

}  // namespace velmorin

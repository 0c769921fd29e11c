/*
 * Removes one folder's stale partial downloads. Each listed name is tested in turn: first the
 * name, then that it is a regular file owned by this user, then whether any process holds it open.
 * Removals that succeed are counted. The in-use check is built on the folder's resolved path,
 * because open files are reported under their real paths.
 */
#include "cleanup/partial_downloads.h"

#include <vector>

#include "base/file_info.h"
#include "base/file_ops.h"
#include "base/path_element.h"
#include "cleanup/cleanup_platform.h"

namespace velmorin {

bool isPartialDownloadFile(std::string_view name) {
  return name.size() >= kPartialDownloadPrefix.size() + kPartialDownloadSuffix.size() &&
         name.starts_with(kPartialDownloadPrefix) && name.ends_with(kPartialDownloadSuffix);
}

int removeStalePartialDownloads(const std::string& folder, const RemovalOps& ops) {
  Result<std::vector<std::string>> names = ListFolder(folder, UnreadableNames::kSkip);
  if (!names.ok()) return 0;
  // Open files are listed under their real paths.
  Result<std::string> real_folder = ResolvePath(folder);
  if (!real_folder.ok()) return 0;
  // The check gets only bare names and joins them to the resolved folder. Removal uses `full`,
  // which is built from the folder as given.
  cleanup_internal::InUseCheck in_use(*real_folder);
  int count = 0;
  for (const std::string& name : *names) {
    if (!isPartialDownloadFile(name)) continue;
    const std::string full = JoinPath(folder, name);
    Result<FileInfo> info = GetFileInfo(full, /*follow_links=*/false);
    if (!info.ok() || !info->is_regular() || !cleanup_internal::OwnedByThisUser(full)) continue;
    if (in_use(name)) continue;
    if (ops.remove_file(full).ok()) ++count;
  }
  return count;
}

}  // namespace velmorin

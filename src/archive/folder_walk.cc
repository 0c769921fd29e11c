#include "archive/folder_walk.h"

#include <algorithm>
#include <vector>

namespace velmorin {

namespace {

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Records the answer of examining `entry.path`.
void Examine(WalkEntry& entry, bool follow_links) {
  Result<FileInfo> info = GetFileInfo(entry.path, follow_links);
  if (info.ok()) {
    entry.info = *info;
    entry.examined = true;
  } else {
    entry.error = info.status();
  }
}

// Visits `entry` (already examined) and, for a folder, its contents.
Status Walk(WalkEntry& entry, const std::function<Status(const WalkEntry&)>& visit) {
  if (!entry.examined || !entry.info.is_folder()) return visit(entry);

  Result<std::vector<std::string>> names = ListFolder(entry.path);
  if (!names.ok()) {
    entry.error = names.status();
    return visit(entry);
  }
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, like memcmp.
  std::sort(names->begin(), names->end());
  RETURN_IF_ERROR(visit(entry));
  for (const std::string& name : *names) {
    WalkEntry child;
    child.path = Join(entry.path, name);
    child.relative = Join(entry.relative, name);
    Examine(child, /*follow_links=*/false);
    RETURN_IF_ERROR(Walk(child, visit));
  }
  return Status::Ok();
}

}  // namespace

Status walkFolder(const std::string& root, const std::function<Status(const WalkEntry&)>& visit) {
  WalkEntry entry;
  entry.path = root;
  Examine(entry, /*follow_links=*/true);
  return Walk(entry, visit);
}

}  // namespace velmorin

#include "archive/folder_walk.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/system_error.h"

namespace velmorin {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// The names in folder `path`, without "." and "..", in byte order.
Result<std::vector<std::string>> ReadNames(const std::string& path) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
  if (!dir) return ErrnoError("cannot list", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* ent = readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return ErrnoError("cannot list", path, errno);
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, like memcmp.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

// Visits `entry` (already examined) and, for a folder, its contents.
Status Walk(WalkEntry& entry, const std::function<Status(const WalkEntry&)>& visit) {
  if (!entry.examined || !S_ISDIR(entry.info.st_mode)) return visit(entry);

  Result<std::vector<std::string>> names = ReadNames(entry.path);
  if (!names.ok()) {
    entry.error = names.status();
    return visit(entry);
  }
  RETURN_IF_ERROR(visit(entry));
  for (const std::string& name : *names) {
    WalkEntry child;
    child.path = Join(entry.path, name);
    child.relative = Join(entry.relative, name);
    if (lstat(child.path.c_str(), &child.info) == 0) {
      child.examined = true;
    } else {
      child.error = ErrnoError("cannot examine", child.path, errno);
    }
    RETURN_IF_ERROR(Walk(child, visit));
  }
  return Status::Ok();
}

}  // namespace

Status walkFolder(const std::string& root, const std::function<Status(const WalkEntry&)>& visit) {
  WalkEntry entry;
  entry.path = root;
  if (stat(root.c_str(), &entry.info) == 0) {
    entry.examined = true;
  } else {
    entry.error = ErrnoError("cannot examine", root, errno);
  }
  return Walk(entry, visit);
}

}  // namespace velmorin

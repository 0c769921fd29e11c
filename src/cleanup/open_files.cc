#include "cleanup/open_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

namespace velmorin {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Calls `fn` with each name in folder `path` other than "." and "..", until
// it answers false. A folder that cannot be listed has no names.
template <typename Fn>
void ForEachName(const std::string& path, Fn&& fn) {
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!fn(name)) return;
  }
}

}  // namespace

OpenFileSet OpenFileSet::Scan() {
  OpenFileSet set;
  ForEachName("/proc", [&set](std::string_view pid) {
    if (!IsNumber(pid)) return true;
    const std::string fd_dir = "/proc/" + std::string(pid) + "/fd";
    ForEachName(fd_dir, [&](std::string_view fd) {
      struct stat st;
      // stat follows the descriptor's link to the open file itself.
      if (::stat((fd_dir + "/" + std::string(fd)).c_str(), &st) == 0) {
        set.open_.emplace(st.st_dev, st.st_ino);
      }
      return true;
    });
    return true;
  });
  return set;
}

bool OpenFileSet::Contains(dev_t device, ino_t inode) const {
  return open_.count({device, inode}) != 0;
}

bool OpenFileSet::InUse(const std::string& path) const {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (Contains(st.st_dev, st.st_ino)) return true;
  if (!S_ISDIR(st.st_mode) || open_.empty()) return false;
  bool in_use = false;
  ForEachName(path, [&](std::string_view name) {
    in_use = InUse(path + "/" + std::string(name));
    return !in_use;
  });
  return in_use;
}

}  // namespace velmorin

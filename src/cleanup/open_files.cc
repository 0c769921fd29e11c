#include "cleanup/open_files.h"

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <utility>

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

// Calls `fn` with each name in folder `path` other than "." and "..". A
// folder that cannot be listed has no names.
template <typename Fn>
void ForEachName(const std::string& path, Fn&& fn) {
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fn(name);
  }
}

// The target of the link at `path`, or "" when it cannot be read.
std::string ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

OpenFileSet OpenFileSet::Scan() {
  OpenFileSet set;
  ForEachName("/proc", [&set](std::string_view pid) {
    if (!IsNumber(pid)) return;
    const std::string fd_dir = "/proc/" + std::string(pid) + "/fd";
    ForEachName(fd_dir, [&](std::string_view fd) {
      // Files show as absolute paths; pipes, sockets and the like as
      // "type:[...]", which no path of ours can match.
      std::string target = ReadLink(fd_dir + "/" + std::string(fd));
      if (!target.empty() && target.front() == '/') set.open_.insert(std::move(target));
    });
  });
  return set;
}

OpenFileSet OpenFileSet::Of(std::set<std::string> paths) {
  OpenFileSet set;
  set.open_ = std::move(paths);
  return set;
}

bool OpenFileSet::InUse(const std::string& path) const {
  if (open_.count(path) != 0) return true;
  // Paths inside the folder sort right after path + "/".
  const std::string inside = path + "/";
  auto it = open_.lower_bound(inside);
  return it != open_.end() && std::string_view(*it).starts_with(inside);
}

}  // namespace velmorin

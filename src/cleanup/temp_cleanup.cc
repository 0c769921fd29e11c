#include "cleanup/temp_cleanup.h"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/system_error.h"
#include "base/temp_dir.h"
#include "cleanup/open_files.h"

namespace velmorin {
namespace {

namespace fs = std::filesystem;

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Lexically cleaned form of a path: "." and ".." elements and redundant or
// trailing separators resolved; "" stays "".
std::string CleanPath(const std::string& path) {
  if (path.empty()) return path;
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};

// Letter case folded for comparison: Unicode case folding for valid UTF-8,
// ASCII folding for anything else.
std::string FoldCase(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    std::unique_ptr<gchar, GFreeDeleter> folded(
        g_utf8_casefold(s.data(), static_cast<gssize>(s.size())));
    return folded.get();
  }
  std::string out = s;
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// Whether the entry at `path` itself (not a link's target) belongs to the
// user this process runs as. The temporary folder is shared by every user
// of the machine, so a name alone does not make an entry ours.
bool OwnedByThisUser(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Whether a query of `path` reports that nothing exists there.
bool IsGone(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status RemoveTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::Ok();
    return ErrnoError("stat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("remove", path, errno);
    return Status::Ok();
  }
  Status first;
  std::error_code ec;
  std::vector<std::string> children;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    children.push_back(it->path().string());
  }
  if (ec) first = IoError("list " + path + ": " + ec.message());
  for (const std::string& child : children) {
    Status st_child = RemoveTree(child);
    if (!st_child.ok() && first.ok()) first = st_child;
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && first.ok()) {
    first = ErrnoError("remove", path, errno);
  }
  return first;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return Status::Ok();
}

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
  fs::path base = IsBlank(parent) ? fs::path(userTempDir()) : fs::path(parent);
  std::string pattern = (base / (std::string(kWebViewDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return ErrnoError("create folder in", base.string(), errno);
  return pattern;
}

bool isOrphanedTransferFile(std::string_view name) {
  return HasPrefixAndSuffix(name, kTransferContainerPrefix, kTransferContainerSuffix) ||
         HasPrefixAndSuffix(name, kTransferArchivePrefix, kTransferArchiveSuffix);
}

const RemovalOps& systemRemovalOps() {
  static const RemovalOps ops{
      .remove_tree = RemoveTree,
      .remove_file = RemoveFile,
      .sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return ops;
}

int cleanupOrphanedTempEntries(const std::string& root, const std::string& kept,
                               const RemovalOps& ops) {
  const std::string root_dir = IsBlank(root) ? userTempDir() : root;
  const bool has_kept = !IsBlank(kept);
  const std::string kept_folded = has_kept ? FoldCase(CleanPath(kept)) : std::string();

  struct Entry {
    std::string name;
    bool is_dir;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(root_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const bool is_dir = it->symlink_status(type_ec).type() == fs::file_type::directory;
    entries.push_back({it->path().filename().string(), is_dir && !type_ec});
  }
  if (ec) return 0;

  // Open files are listed under their real paths: the root's real path
  // joined with the entry's name (the entry itself is not resolved; a link
  // is never in use). The list is read once, when the first candidate
  // needs it.
  std::error_code real_ec;
  fs::path real_root = fs::canonical(root_dir, real_ec);
  if (real_ec) real_root = fs::path(root_dir).lexically_normal();
  std::optional<OpenFileSet> open_files;
  auto in_use = [&](const std::string& name) {
    if (!open_files) open_files = OpenFileSet::Scan();
    return open_files->InUse((real_root / name).string());
  };

  int count = 0;
  for (const Entry& entry : entries) {
    const std::string full = (fs::path(root_dir) / entry.name).string();
    if (entry.is_dir) {
      if (!entry.name.starts_with(kWebViewDirPrefix)) continue;
      if (has_kept && FoldCase(CleanPath(full)) == kept_folded) continue;
      if (!OwnedByThisUser(full) || in_use(entry.name)) continue;
      if (ops.remove_tree(full).ok() && IsGone(full)) ++count;
    } else if (isOrphanedTransferFile(entry.name)) {
      if (!OwnedByThisUser(full) || in_use(entry.name)) continue;
      if (ops.remove_file(full).ok()) ++count;
    }
  }
  return count;
}

Status removeDirWithRetry(const std::string& dir, int attempts, std::chrono::milliseconds delay,
                          const RemovalOps& ops) {
  if (IsBlank(dir)) return Status::Ok();
  if (attempts < 1) attempts = 1;
  Status last;
  for (int i = 0; i < attempts; ++i) {
    last = ops.remove_tree(dir);
    if (IsGone(dir)) return Status::Ok();
    if (i + 1 < attempts && delay > std::chrono::milliseconds::zero()) ops.sleep(delay);
  }
  if (last.ok()) return IoError("folder still present after removal: " + dir);
  return last;
}

}  // namespace velmorin

#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/file_ops.h"
#include "base/system_error.h"
#include "cleanup/cleanup_platform.h"
#include "cleanup/open_files.h"

namespace velmorin::cleanup_internal {

namespace {

namespace fs = std::filesystem;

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

}  // namespace

std::string ComparablePath(const std::string& path) {
  if (path.empty()) return path;
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return FoldCase(out.empty() ? "." : out);
}

bool OwnedByThisUser(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Open files are listed under their real paths: the folder's real path
// joined with the entry's name (the entry itself is not resolved; a link is
// never in use).
struct InUseCheck::Scan {
  fs::path real_folder;
  OpenFileSet open_files;
};

InUseCheck::InUseCheck(std::string folder) : folder_(std::move(folder)) {}

InUseCheck::~InUseCheck() = default;

bool InUseCheck::operator()(const std::string& name) {
  if (!scan_) {
    std::error_code ec;
    fs::path real = fs::canonical(folder_, ec);
    if (ec) real = fs::path(folder_).lexically_normal();
    scan_ = std::make_unique<Scan>(Scan{real, OpenFileSet::Scan()});
  }
  return scan_->open_files.InUse((scan_->real_folder / name).string());
}

Status RemoveOneFile(const std::string& path) { return RemoveFile(path); }

Result<std::string> MakeUniqueFolder(const std::string& parent, std::string_view prefix) {
  std::string pattern = (fs::path(parent) / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return ErrnoError("create folder in", parent, errno);
  return pattern;
}

}  // namespace velmorin::cleanup_internal

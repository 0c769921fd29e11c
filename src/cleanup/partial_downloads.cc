#include "cleanup/partial_downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "cleanup/open_files.h"

namespace velmorin {

namespace fs = std::filesystem;

bool isPartialDownloadFile(std::string_view name) {
  return name.size() >= kPartialDownloadPrefix.size() + kPartialDownloadSuffix.size() &&
         name.starts_with(kPartialDownloadPrefix) && name.ends_with(kPartialDownloadSuffix);
}

int removeStalePartialDownloads(const std::string& folder, const RemovalOps& ops) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (isPartialDownloadFile(name)) names.push_back(std::move(name));
  }
  if (ec) return 0;

  // Open files are listed under their real paths.
  std::error_code real_ec;
  fs::path real_folder = fs::canonical(folder, real_ec);
  if (real_ec) return 0;
  std::optional<OpenFileSet> open_files;
  int count = 0;
  for (const std::string& name : names) {
    const std::string full = (fs::path(folder) / name).string();
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    if (!open_files) open_files = OpenFileSet::Scan();
    if (open_files->InUse((real_folder / name).string())) continue;
    if (ops.remove_file(full).ok()) ++count;
  }
  return count;
}

}  // namespace velmorin

/*
 * Finds the executable's folder by reading the /proc/self/exe link; without that link it answers
 * nullopt.
 */
#include <filesystem>

#include "base/executable_dir.h"

namespace velmorin {

std::optional<std::string> ExecutableDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path().string();
}

}  // namespace velmorin

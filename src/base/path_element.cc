/*
 * Splits and joins paths as text, using the separators in build::kPathSeparators, without touching
 * the file system.
 */
#include "base/path_element.h"

#include "base/build_config.h"

namespace velmorin {

std::string LastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  const std::string_view separators = build::kPathSeparators;
  // Trailing separators go, except a lone one: "a/b/" becomes "a/b", whose last "/" at index 1
  // leaves "b".
  while (path.size() > 1 && separators.find(path.back()) != std::string_view::npos) {
    path.remove_suffix(1);
  }
  if (path.size() == 1 && separators.find(path[0]) != std::string_view::npos) {
    return std::string(path);
  }
  const size_t slash = path.find_last_of(separators);
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  const std::string_view separators = build::kPathSeparators;
  std::string joined(folder);
  if (!folder.empty() && separators.find(folder.back()) == std::string_view::npos) {
    // The separator added is the first of build::kPathSeparators.
    joined += separators.front();
  }
  joined += name;
  return joined;
}

}  // namespace velmorin

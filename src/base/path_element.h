// The last element of a path, as written ("/" separates elements, on
// Windows "\\" as well).
// Thread-safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace velmorin {

// "." for "", "/" for a path of only slashes, otherwise the part after the
// last "/" once trailing ones are gone: "a/b/" -> "b", "file" -> "file".
std::string LastPathElement(std::string_view path);

// `folder` and `name` joined by a separator, unless `folder` ends in one
// already ("/" on POSIX systems; "\\" or "/" on Windows). An empty
// `folder` gives `name`.
std::string JoinPath(std::string_view folder, std::string_view name);

}  // namespace velmorin

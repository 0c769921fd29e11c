// Paths at the Windows seam: the program's UTF-8 paths as the wide-character
// paths that Windows' file API takes, and back. Windows only.
// Thread-safety: pure functions, except that a relative path is resolved
// against the process's current folder.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace velmorin {

// `path` (UTF-8; `/` or `\` as separators; a drive letter, a UNC path or
// relative to the current folder) as an absolute wide path with the `\\?\`
// prefix, so that it may exceed MAX_PATH: "C:/a/../b" gives `\\?\C:\b`,
// `\\server\share\x` gives `\\?\UNC\server\share\x`. "." and ".." are
// resolved first, by the ordinary Win32 rules. A path that already starts
// with `\\?\` is passed on as it is, a device path (`\\.\`) unprefixed.
// Fails with kInvalidArgument for text that is not UTF-8 and for an empty
// path.
Result<std::wstring> ToWidePath(std::string_view path);

// A wide path or name from Windows as UTF-8, without a `\\?\` prefix that
// ToWidePath added (`\\?\UNC\` becomes `\\`). Fails with kInvalidArgument
// on an unpaired surrogate, which no UTF-8 text can carry.
Result<std::string> FromWidePath(std::wstring_view path);

}  // namespace velmorin

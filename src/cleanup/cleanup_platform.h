// The platform's part of the housekeeping (temp_cleanup_posix.cc,
// temp_cleanup_win.cc): what tells two paths apart, who owns an entry,
// which entries are in use, how one file is removed and how a fresh
// folder is made. Used by this folder only.
// Thread-safety: no shared state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace velmorin::cleanup_internal {

// A key under which two paths are equal when they name the same entry by
// their text: ".", ".." and redundant or trailing separators resolved,
// letter case disregarded (POSIX: Unicode case folding; Windows: the
// system's upper-casing, as its file systems compare names).
std::string ComparablePath(const std::string& path);

// Whether the entry at `path` itself (not a link's target) belongs to the
// user this process runs as. The temporary folder may be shared by several
// users, so a name alone does not make an entry ours.
bool OwnedByThisUser(const std::string& path);

// Whether a process holds the entry `name` in `folder` open (for a folder:
// anything inside it). POSIX asks the system once, at the first question;
// Windows tries each file for deletion sharing nothing, at each question.
class InUseCheck {
 public:
  explicit InUseCheck(std::string folder);
  ~InUseCheck();
  bool operator()(const std::string& name);

 private:
  struct Scan;
  std::string folder_;
  std::unique_ptr<Scan> scan_;
};

// Removes the non-folder entry `path` (a link itself). On Windows only when
// no process holds it open, whatever sharing that process allowed.
Status RemoveOneFile(const std::string& path);

// Creates a new folder in `parent` named `prefix` followed by a random
// suffix, private to the user; answers its full path.
Result<std::string> MakeUniqueFolder(const std::string& parent, std::string_view prefix);

}  // namespace velmorin::cleanup_internal

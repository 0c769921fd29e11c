// walkFolder: visits a folder tree depth-first in a fixed order, for the
// archiver and for the size pre-walk that feeds its progress total.
//
// Order: the root first, each folder before its contents, the entries of a
// folder in the byte order of their names. The root is examined following
// symbolic links (it may be a link to a folder); everything below it is
// examined without following them, so a link to a folder is visited as a
// link and not descended into (on Windows a junction is a link as well). A folder's names are read
// before the folder is visited; a failure to read them comes with that visit, and the folder's
// contents are then skipped. Thread-safety: no shared state; the callback runs on the calling
// thread.
#pragma once

#include <functional>
#include <string>

#include "base/file_info.h"
#include "base/status.h"

namespace velmorin {

struct WalkEntry {
  std::string path;       // root + "/" + relative (the root itself for the root)
  std::string relative;   // "/"-separated path below the root; empty for the root
  FileInfo info;          // valid when examining succeeded
  Status error;           // examining the entry, or listing a folder, failed
  bool examined = false;  // info is valid
};

// Calls `visit` for every entry in walk order. A non-OK answer of `visit`
// stops the walk and is returned; otherwise the walk answers OK.
Status walkFolder(const std::string& root, const std::function<Status(const WalkEntry&)>& visit);

}  // namespace velmorin

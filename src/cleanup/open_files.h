// Which files are in use: the paths of every file that a process on this
// machine holds open, as far as this process may look (its own user's
// processes; every process when running as root).
//
// The system does not stop a program from removing a file that another
// program still writes or reads, so the start-up housekeeping asks here
// before it removes another run's leftovers.
// Thread-safety: a set is a plain value; Scan() may run on any thread.
#pragma once

#include <set>
#include <string>

namespace velmorin {

class OpenFileSet {
 public:
  // Reads the target of every descriptor link under /proc/<pid>/fd. Only
  // the links are read, never the files behind them, so a dead network
  // mount cannot stall the scan. Processes and descriptors that cannot be
  // read (gone meanwhile, another user's) are skipped; without /proc the
  // set is empty.
  static OpenFileSet Scan();

  // A set holding exactly `paths` (tests).
  static OpenFileSet Of(std::set<std::string> paths);

  // Whether some process holds `path` open or, when `path` is a folder,
  // anything inside it. `path` must be absolute and free of links, ".",
  // ".." and redundant separators, as the system reports open files.
  bool InUse(const std::string& path) const;

 private:
  std::set<std::string> open_;
};

}  // namespace velmorin

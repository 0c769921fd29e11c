// Which files are in use: the identities (device and inode) of every file
// that a process on this machine holds open, as far as this process may
// look (its own user's processes; every process when running as root).
//
// The system does not stop a program from removing a file that another
// program still writes or reads, so the start-up housekeeping asks here
// before it removes another run's leftovers.
// Thread-safety: a set is a plain value; Scan() may run on any thread.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <utility>

namespace velmorin {

class OpenFileSet {
 public:
  // Reads every descriptor listed under /proc/<pid>/fd. Processes and
  // descriptors that cannot be examined (gone meanwhile, another user's)
  // are skipped; without /proc the set is empty.
  static OpenFileSet Scan();

  // Whether some process holds the file system entry at `path` open (a link
  // itself, not its target), or, for a folder, any entry inside it at any
  // depth (links are not followed). A path that cannot be examined is not
  // in use.
  bool InUse(const std::string& path) const;

  // Whether the file with this device and inode is open.
  bool Contains(dev_t device, ino_t inode) const;

 private:
  std::set<std::pair<dev_t, ino_t>> open_;
};

}  // namespace velmorin

// FailingFileSystem: the real file system, except that renaming without
// replacing and renaming over a file fail on demand, as they do where
// another file took the name (EEXIST), where the file system has neither
// RENAME_NOREPLACE nor hard links (FUSE mounts), or where a file may not be
// replaced (Windows: held open without leave to delete it).
// Thread-safety: set the failures before handing it out; calls may then
// come from any thread.
#pragma once

#include <atomic>
#include <string>

#include "base/file_system.h"

namespace velmorin {

class FailingFileSystem : public FileSystem {
 public:
  enum class NoReplace {
    kWorks,
    kNameTaken,    // fails as where something has the name: EEXIST
    kUnsupported,  // fails as where neither RENAME_NOREPLACE nor link(2) works
  };

  NoReplace no_replace = NoReplace::kWorks;
  bool replace_fails = false;

  Status RenameNoReplace(const std::string& from, const std::string& to,
                         bool* name_taken) const override {
    ++no_replace_calls_;
    switch (no_replace) {
      case NoReplace::kWorks:
        return FileSystem::RenameNoReplace(from, to, name_taken);
      case NoReplace::kNameTaken:
        if (name_taken != nullptr) *name_taken = true;
        return IoError("rename " + from + ": File exists");
      case NoReplace::kUnsupported:
        if (name_taken != nullptr) *name_taken = false;
        return IoError("link " + from + ": Operation not permitted");
    }
    return InternalError("unknown failure");
  }

  Status RenameReplacing(const std::string& from, const std::string& to) const override {
    ++replace_calls_;
    if (replace_fails) return IoError("replace " + to + ": Access is denied");
    return FileSystem::RenameReplacing(from, to);
  }

  int no_replace_calls() const { return no_replace_calls_; }
  int replace_calls() const { return replace_calls_; }

 private:
  mutable std::atomic<int> no_replace_calls_{0};
  mutable std::atomic<int> replace_calls_{0};
};

}  // namespace velmorin

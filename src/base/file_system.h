// FileSystem: the file operations that put a finished download in place, as
// an object, so that a caller can be handed another one (tests hand one that
// fails on demand). RealFileSystem() forwards to base/file_ops.h.
// Thread-safety: the real one keeps no state; may run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/file_stream.h"
#include "base/status.h"

namespace velmorin {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // As the functions of the same names in base/file_ops.h.
  virtual Result<UniqueFd> CreateNewFile(const std::string& path, uint32_t mode,
                                         bool* name_taken) const;
  virtual Status RenameNoReplace(const std::string& from, const std::string& to,
                                 bool* name_taken) const;
  virtual Status RenameReplacing(const std::string& from, const std::string& to) const;
};

// The file system itself.
const FileSystem& RealFileSystem();

}  // namespace velmorin

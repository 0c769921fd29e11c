/*
 * Forwards each FileSystem method to the free function of the same name in base/file_ops.h and
 * provides the process-wide real instance.
 */
#include "base/file_system.h"

#include "base/file_ops.h"

namespace velmorin {

Result<UniqueFd> FileSystem::CreateNewFile(const std::string& path, uint32_t mode,
                                           bool* name_taken) const {
  // The velmorin:: qualification is needed: unqualified, the name would find this member and call
  // itself.
  return velmorin::CreateNewFile(path, mode, name_taken);
}

Status FileSystem::RenameNoReplace(const std::string& from, const std::string& to,
                                   bool* name_taken) const {
  return velmorin::RenameNoReplace(from, to, name_taken);
}

Status FileSystem::RenameReplacing(const std::string& from, const std::string& to) const {
  return velmorin::RenameReplacing(from, to);
}

const FileSystem& RealFileSystem() {
  // A function-local static, initialized once even with concurrent first calls.
  static const FileSystem real;
  return real;
}

}  // namespace velmorin

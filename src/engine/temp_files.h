// The temporary files of an upload: the folder's archive
// ("transfer_<ns>.zip") and the encrypted container ("transfer_enc_<ns>.bin")
// in the user's temporary folder, and a guard that removes such a file on
// every way out of the operation that created it.
//
// Files are created exclusively: never over an existing name, never through
// a planted symbolic link, readable and writable by the owner alone.
// Thread-safety: the functions keep no state; a guard belongs to one thread.
#pragma once

#include <string>
#include <string_view>

#include "base/file_stream.h"
#include "base/status.h"
#include "cleanup/temp_cleanup.h"  // the names: kTransferArchivePrefix and the rest

namespace velmorin {

// The user's temporary folder, as TempDir() (base/temp_dir.h) answers it:
// $TMPDIR when it is set and not empty, else "/tmp".
std::string TransferTempDir();

// TransferTempDir() joined with `prefix` + the current wall-clock time in
// nanoseconds since 1970 + `suffix`, e.g. TransferTempPath(
// kTransferContainerPrefix, kTransferContainerSuffix). Each call reads the
// clock anew.
std::string TransferTempPath(std::string_view prefix, std::string_view suffix);

// Whether `path` names a transfer's temporary file: "transfer_enc_*.bin" or
// "transfer_*.zip" directly inside TransferTempDir(), however `path` reaches
// that folder (the folder is compared by device and inode).
bool IsTransferTempFile(const std::string& path);

// Creates `path` for reading and writing: O_CREAT | O_EXCL | O_NOFOLLOW,
// mode 0600. Fails when anything (a link included) already has that name.
Result<UniqueFd> CreateExclusiveFile(const std::string& path);

// Closes `fd` on a short-lived thread of its own. Closing the last
// descriptor of a removed file frees its blocks and cached pages, which for
// a large file takes a noticeable time; this keeps that off the caller.
void CloseInBackground(UniqueFd fd);

// Removes a file when it goes out of scope, once armed. A failed removal is
// ignored.
//
// The guard holds a descriptor of the file until the removal: the name is
// then gone at once, whatever the file's size, and the file's storage is
// freed by CloseInBackground().
class TempFileGuard {
 public:
  TempFileGuard() = default;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() { Remove(); }

  // From now on the guard removes `path`. It keeps a duplicate of `fd` (a
  // descriptor of that file) until then; without one it removes the name
  // alone.
  void Arm(std::string path, int fd);

  // Removes the file now (a second removal does nothing).
  void Remove();

  // Forgets the file without removing it, and closes the held descriptor.
  void Disarm();

 private:
  std::string path_;
  UniqueFd held_;
};

}  // namespace velmorin

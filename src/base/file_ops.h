// File operations of the transfer engine in one form on every platform:
// exclusive creation, opening, renaming, removing, truncating. Paths are
// UTF-8; on Windows they go through the wide-character API with the `\\?\`
// prefix (base/wide_path.h), so they may be longer than MAX_PATH.
// Errors read "<what> <path>: <the system's text>".
// Thread-safety: no state; may run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/file_stream.h"
#include "base/status.h"

namespace velmorin {

// Creates `path` for reading and writing; fails when anything, a link
// included, already has that name (then `*name_taken`, when given, is set).
// `mode` 0600 makes a file only its owner may open (POSIX: the mode bits;
// Windows: an access list with the owner alone); any other mode gives the
// folder's defaults (POSIX: `mode` less the umask).
Result<UniqueFd> CreateNewFile(const std::string& path, uint32_t mode, bool* name_taken = nullptr);

// Opens the existing `path` for reading and writing, untruncated.
Result<UniqueFd> OpenForUpdate(const std::string& path);

// Opens `path` for reading without ever blocking on it (a named pipe would
// wait for a writer); `no_follow` refuses a link at the name. Others may
// read, write, rename and remove the file meanwhile.
Result<UniqueFd> OpenNonBlockingForReading(const std::string& path, bool no_follow);

// Creates the folder `path` (its parent must exist), with the defaults of
// its parent folder (POSIX: mode 0777 less the umask).
Status CreateFolder(const std::string& path);

// Removes the non-folder entry `path` (a link itself, not its target).
// Fails with kNotFound when nothing has that name.
Status RemoveFile(const std::string& path);

// Removes the empty folder `path`. Fails with kNotFound when nothing has
// that name.
Status RemoveEmptyFolder(const std::string& path);

// Renames `from` to `to` unless something has that name (then
// `*name_taken`, when given, is set). Where the file system cannot rename
// that way (POSIX: no RENAME_NOREPLACE), a hard link takes the name and
// `from` goes; without hard links either it fails.
Status RenameNoReplace(const std::string& from, const std::string& to, bool* name_taken = nullptr);

// Renames `from` to `to`, replacing a file there. On Windows an existing
// `to` keeps its access list, attributes and alternate streams (only its
// content changes); a missing one is simply renamed to.
Status RenameReplacing(const std::string& from, const std::string& to);

// Opens the existing `path`, which is no regular file (a pipe, a device), for
// writing only, so that a pipe whose reader has gone fails the write. POSIX:
// non-blocking, and a pipe without a reader fails (then `*no_reader`, when
// given, is set) instead of waiting for one.
Result<UniqueFd> OpenForWritingOnly(const std::string& path, bool* no_reader = nullptr);

// Marks the received file `path` as come from elsewhere, so that the
// system's protections for such files apply to it (Windows: the alternate
// stream "Zone.Identifier" with zone 3, the Internet). Nothing on POSIX
// systems.
Status MarkAsFromElsewhere(const std::string& path);

// Empties the file behind `fd`.
Status TruncateToEmpty(int fd);

// Moves the position of `fd` to the file's start.
Status SeekToStart(int fd);

// Moves the position of `fd` to `offset` bytes from the file's start.
Status SeekTo(int fd, int64_t offset);

// A second descriptor of the same open file.
Result<UniqueFd> DuplicateFd(int fd);

// Gives the file behind `fd` the permission bits of `mode` (POSIX); nothing
// on Windows, where a new file's access list comes from its folder.
void CopyPermissions(int fd, uint32_t mode);

// The absolute path of `path` with every link resolved.
Result<std::string> ResolvePath(const std::string& path);

}  // namespace velmorin

// Packing a folder into a ZIP archive for sending, and the size pre-walk
// that gives the packing phase its progress total.
//
// What goes in: one entry per folder and per regular file below the source
// folder (not the source folder itself), in walk order (folder_walk.h).
// A symbolic link to a regular file is packed as that file (its content,
// mode and time). Links to folders, dangling links, FIFOs, sockets and
// devices are left out: they have no content to send, and opening a FIFO
// or a device could block or act on hardware. Files are opened without
// blocking and checked on the opened descriptor, so a file swapped for a
// special one between listing and opening is left out too.
//
// Thread-safety: zipFolder runs on its caller's thread; only the
// cancellation context is touched from other threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/folder_walk.h"
#include "base/byte_stream.h"
#include "base/cancel_context.h"
#include "base/file_stream.h"

namespace velmorin {

// Deflate level for archives. Level 1: see docs/zip_layout.md.
inline constexpr int kZipLevel = 1;

// Size of one read from a source file; one buffer serves the whole run.
inline constexpr size_t kZipCopyBuffer = 64 * 1024;

// Sum of the sizes of the files that zipFolder would pack below `folder`
// (regular files and links to regular files); 1 when that sum is 0.
// Entries that cannot be examined add nothing and folders that cannot be
// listed are skipped with their contents. Never fails.
int64_t folderSize(const std::string& folder);

// Creates a new archive file for zipFolder: exclusively (fails when `path`
// exists, and never follows a link there), readable and writable by the
// owner only (0600).
Result<UniqueFd> createArchiveFile(const std::string& path);

// Whether a walked entry is left out of the archive (for example the
// sender's own temporary files when the source folder holds the temporary
// folder). Folders left out are left out with their contents.
using LeaveOut = std::function<bool(const WalkEntry& entry)>;

// Told the size of each read from a source file, as it is packed.
using BytesRead = std::function<void(int64_t bytes)>;

// Packs `source_folder` into the archive open on `archive` (empty, at
// offset 0, writable) and closes it, also on failure. The archive itself is
// never packed, also when the source folder holds it (an entry with the
// archive's device and inode is left out, whatever its name or the links
// to it), nor is anything for which `leave_out` (may be empty) holds. The first failure
// ends the run: a folder that cannot be listed, an entry that cannot be
// examined, a file that cannot be opened or read, a failed write. The
// context is checked before each entry and before each read of at most
// kZipCopyBuffer bytes; once cancelled, the answer is the context's
// cancellation error. In every case the central directory of the entries
// completed so far is written, and the (possibly partial) file stays for
// the caller to remove. `bytes_read` (may be empty) is told the bytes read
// from source files. `ctx` may be null. Answers the first error: the walk's,
// then that of finishing, then that of closing.
Status zipFolder(const CancelContextPtr& ctx, const std::string& source_folder, UniqueFd archive,
                 const BytesRead& bytes_read, const LeaveOut& leave_out = {});

// The same into any sink, which stays open.
Status zipFolder(const CancelContextPtr& ctx, const std::string& source_folder, ByteSink& archive,
                 const BytesRead& bytes_read);

}  // namespace velmorin

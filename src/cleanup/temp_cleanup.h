// Housekeeping of the program's entries in the user's temporary folder.
//
// Each run gets a fresh web-view profile folder named "velmorin_wv2_<random>".
// At start, profile folders and transfer files ("transfer_enc_*.bin",
// "transfer_*.zip") that earlier runs left behind are removed; at exit, the
// run's own profile folder is removed with retries. Entries are chosen by
// name and owner, so another running copy's entries of the same user are
// candidates as well, but only once no process holds them open; other
// users' entries never are.
// Nothing here reports to the user: a failure only leaves an entry in place.
// Thread-safety: the functions keep no state and take no locks; they may run
// on any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace velmorin {

// Name prefix of every web-view profile folder.
inline constexpr std::string_view kWebViewDirPrefix = "velmorin_wv2_";

// The names of an upload's temporary files in the temporary folder: the
// folder's archive "transfer_<ns>.zip" and the encrypted container
// "transfer_enc_<ns>.bin".
inline constexpr std::string_view kTransferArchivePrefix = "transfer_";
inline constexpr std::string_view kTransferArchiveSuffix = ".zip";
inline constexpr std::string_view kTransferContainerPrefix = "transfer_enc_";
inline constexpr std::string_view kTransferContainerSuffix = ".bin";

// How the exit-time removal of the profile folder retries.
inline constexpr int kRemoveAttempts = 20;
inline constexpr std::chrono::milliseconds kRemoveDelay{150};

// The user's temporary folder, as TempDir() (base/temp_dir.h) answers it:
// $TMPDIR when it is set and not empty, else "/tmp".
std::string userTempDir();

// Creates a new folder "velmorin_wv2_<random suffix>" inside `parent` (used
// unchanged) or, when `parent` is blank, inside userTempDir(). The folder is
// private to the user (mode 0700). Answers its full path or the creation's
// error.
Result<std::string> createEphemeralWebViewDir(const std::string& parent);

// True for "transfer_enc_*.bin" and "transfer_*.zip"; the comparison is
// byte for byte, letter case included.
bool isOrphanedTransferFile(std::string_view name);

// The removal operations behind the two functions below; tests replace them.
struct RemovalOps {
  // Removes a file system entry, a folder with everything in it. Answers OK
  // when the entry does not exist; otherwise the first error met, after
  // removing as much as it could.
  std::function<Status(const std::string& path)> remove_tree;
  // Removes one non-folder entry (a link itself, not its target).
  std::function<Status(const std::string& path)> remove_file;
  // Waits between two attempts.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The operations on the real file system.
const RemovalOps& systemRemovalOps();

// Removes what earlier runs left in `root` (blank: userTempDir()): every
// folder named "velmorin_wv2_*" except `kept`, and every file for which
// isOrphanedTransferFile holds. Only entries owned by the user this process
// runs as are touched: the temporary folder is shared with other users,
// whose entries are left alone (also when running as root). An entry that a
// process still holds open (for a folder: anything inside it), such as the
// files of another running copy, is in use and stays. `kept` is compared
// with each entry's full path after both are cleaned (".", ".." and
// redundant or trailing separators resolved) and without regard to letter
// case; a blank `kept` spares nothing. Links are never followed. Answers how
// many entries are gone: a folder counts only when its removal succeeded and
// the path no longer exists. When `root` cannot be listed, removes nothing
// and answers 0.
int cleanupOrphanedTempEntries(const std::string& root, const std::string& kept,
                               const RemovalOps& ops = systemRemovalOps());

// Removes `dir` with everything in it, trying up to `attempts` times (at
// least once) and waiting `delay` between attempts. A blank path is a no-op.
// Answers OK as soon as an attempt leaves no entry at `dir` (a folder that is
// already gone counts as removed). Otherwise answers the last attempt's
// error, or, when the last removal reported success but the folder is still
// there, an error that says so.
Status removeDirWithRetry(const std::string& dir, int attempts, std::chrono::milliseconds delay,
                          const RemovalOps& ops = systemRemovalOps());

}  // namespace velmorin

// PlaintextTarget: the file a download writes its plaintext into, and how it
// is put in place when the copy succeeded or undone when it failed.
//
// Where the target's folder lets us create a file, the plaintext goes into
// a fresh hidden file there (".velmorin-<ns>.part") and is renamed into
// place only once it is complete, so that the target's name never shows a
// partial file (not even after the receiver was killed; the next download
// into the folder removes such leftovers, cleanup/partial_downloads.h):
//  - a new target: the rename never replaces a file that appeared under the
//    name meanwhile. The fresh file is made 0666 before the umask (Windows:
//    the folder's inherited access list);
//  - an existing regular file (a link is followed: the file it names is
//    replaced, the link stays): it stays as it was until the copy has
//    succeeded; the fresh file takes its permission bits and then its
//    place (Windows: its content goes into the file, which keeps its access
//    list, attributes and streams). A failure removes only the fresh file.
// A complete plaintext is never thrown away. When it cannot take its place:
//  - the existing file may not be replaced (Windows: held open without
//    leave to delete it): the plaintext is written over it in place;
//  - another file has taken the name meanwhile (or the existing file is no
//    longer the one opened): that file is left alone, and the plaintext is
//    kept under the first free name beside it, numbered as browsers number a
//    second copy ("two (1).bin", "two (2).bin", ...);
//  - the file system renames only by replacing (neither RENAME_NOREPLACE
//    nor hard links): the name is claimed with an empty file of our own,
//    which the plaintext then replaces, or fills where it cannot be
//    replaced either;
//  - no visible name can be made at all: the hidden file stays, and is
//    answered as where the plaintext is.
// Commit() answers the path the plaintext ended up under.
// Where no file can be made beside it (a writable file in a folder the user
// cannot write), the target is written in place:
//  - a new target is created under its name and removed on failure;
//  - an existing file is emptied by Begin() and written; a failure empties
//    it again (its former content is lost then, and no partial plaintext is
//    left under its name).
// Anything else that exists (a device, a pipe) is opened for writing only
// and written in place, in a way that Interrupt() can end; it is left alone
// on failure. Received files are marked as come from elsewhere
// (MarkAsFromElsewhere, base/file_ops.h).
// Thread-safety: belongs to the download's thread, except Interrupt(),
// which any thread may call while the target lives.
#pragma once

#include <memory>
#include <string>

#include "base/cancel_context.h"
#include "base/file_info.h"
#include "base/file_stream.h"
#include "base/file_system.h"
#include "base/pipe_sink.h"
#include "base/status.h"
#include "engine/temp_files.h"

namespace velmorin {

class PlaintextTarget {
 public:
  // Prepares the target for `save_path` (used unchanged) without changing
  // what exists there yet. Fails when it cannot be written: a folder, a
  // missing folder, a dangling link, a file without write permission. A
  // pipe without a reader is waited for until `ctx` (may be null: no wait)
  // is cancelled. Puts the download in place through `fs`, which must
  // outlive the target.
  static Result<std::unique_ptr<PlaintextTarget>> Open(const std::string& save_path,
                                                       const CancelContextPtr& ctx = nullptr,
                                                       const FileSystem& fs = RealFileSystem());

  PlaintextTarget(const PlaintextTarget&) = delete;
  PlaintextTarget& operator=(const PlaintextTarget&) = delete;

  // Undoes the download unless Commit() succeeded.
  ~PlaintextTarget();

  // The plaintext is about to be written: an existing file written in place
  // is emptied now.
  Status Begin();

  // Where the plaintext goes.
  ByteSink& sink() { return pipe_ ? static_cast<ByteSink&>(*pipe_) : sink_; }

  // Ends a write into a pipe or device that waits for room, and fails
  // every later one. Nothing for files.
  void Interrupt();

  // The copy is complete: puts the file in place and answers the path the
  // plaintext is under: the save path as given when it went there, else the
  // other name (see above). On failure the download is undone.
  Result<std::string> Commit();

 private:
  enum class Kind {
    kFresh,             // hidden file renamed to a new name
    kReplacing,         // hidden file renamed over an existing file
    kCreatedInPlace,    // new file under its own name
    kTruncatedInPlace,  // existing file written in place
    kSpecial,           // device or pipe, written in place
  };
  PlaintextTarget(Kind kind, UniqueFd fd, std::string asked, std::string written,
                  std::string final_path, const FileSystem& fs);
  void Undo();
  // The hidden file is complete and closed: it takes its place.
  Result<std::string> PlaceHidden();
  // Puts the hidden file under `name` unless another file has that name
  // (then `*taken` is set).
  Status PlaceAt(const std::string& name, bool* taken);
  // Puts the hidden file under the first free numbered name beside
  // final_path_, or keeps it where it is.
  std::string PlaceBeside();
  // Copies the hidden file's content into `fd` from its start.
  Status CopyHiddenInto(int fd);
  // The plaintext is under `path` for good.
  std::string Placed(std::string path);

  const Kind kind_;
  const FileSystem& fs_;
  FileSink sink_;
  std::unique_ptr<PipeSink> pipe_;  // kSpecial
  std::string asked_;               // the save path as given
  std::string written_;             // the name being written
  std::string final_path_;          // where a hidden file goes on success
  FileInfo replaced_;               // kReplacing: the file opened at final_path_
  UniqueFd replaced_fd_;            // kReplacing: held until the commit (no reuse of its id)
  TempFileGuard partial_;           // removes a file this download created
  UniqueFd empty_again_;            // kTruncatedInPlace after Begin(): emptied on failure
  bool done_ = false;
};

// `path` with " (n)" before the extension of its last element:
// "a/two.bin" and 1 give "a/two (1).bin"; "a/.rc" and 2 give "a/.rc (2)".
std::string NumberedName(const std::string& path, int n);

}  // namespace velmorin

// PlaintextTarget: the file a download writes its plaintext into, and how it
// is put in place when the copy succeeded or undone when it failed.
//
// Where the target's folder lets us create a file, the plaintext goes into
// a fresh hidden file there (".velmorin-<ns>.part") and is renamed into
// place only once it is complete, so that the target's name never shows a
// partial file (not even after the receiver was killed; the next download
// into the folder removes such leftovers, cleanup/partial_downloads.h):
//  - a new target: the rename never replaces a file that appeared under the
//    name meanwhile (it fails instead). The fresh file is made 0666 before
//    the umask;
//  - an existing regular file (a link is followed: the file it names is
//    replaced, the link stays): it stays as it was until the copy has
//    succeeded; the fresh file takes its permission bits and then, by a
//    rename, its place. A failure removes only the fresh file.
// Where no file can be made beside it (a writable file in a folder the user
// cannot write), the target is written in place:
//  - a new target is created under its name and removed on failure;
//  - an existing file is truncated and written; a failure empties it again
//    (its former content is lost then, and no partial plaintext is left
//    under its name).
// Anything else that exists (a device, a pipe) is written in place and left
// alone on failure.
// Thread-safety: belongs to the download's thread.
#pragma once

#include <memory>
#include <string>

#include "base/file_stream.h"
#include "base/status.h"
#include "engine/temp_files.h"

namespace velmorin {

class PlaintextTarget {
 public:
  // Prepares the target for `save_path` (used unchanged). Fails when it
  // cannot be written: a folder, a missing folder, a dangling link, a file
  // without write permission.
  static Result<std::unique_ptr<PlaintextTarget>> Open(const std::string& save_path);

  PlaintextTarget(const PlaintextTarget&) = delete;
  PlaintextTarget& operator=(const PlaintextTarget&) = delete;

  // Undoes the download unless Commit() succeeded.
  ~PlaintextTarget();

  // Where the plaintext goes.
  ByteSink& sink() { return sink_; }

  // The copy is complete: puts the file in place. On failure the download
  // is undone.
  Status Commit();

 private:
  enum class Kind {
    kFresh,             // hidden file renamed to a new name
    kReplacing,         // hidden file renamed over an existing file
    kCreatedInPlace,    // new file under its own name
    kTruncatedInPlace,  // existing file written in place
    kSpecial,           // device or pipe, written in place
  };
  PlaintextTarget(Kind kind, UniqueFd fd, std::string written, std::string final_path);
  void Undo();

  const Kind kind_;
  FileSink sink_;
  std::string written_;     // the name being written
  std::string final_path_;  // where a hidden file goes on success
  TempFileGuard partial_;   // removes a file this download created
  UniqueFd empty_again_;    // kTruncatedInPlace: emptied again on failure
  bool done_ = false;
};

}  // namespace velmorin

// Where `velmorin-cli receive` saves a transfer, and the guard that keeps it
// from overwriting a file the user did not name for overwriting.
//
// The target is reserved before the download starts (the server hands a
// transfer out only once, so a target that cannot be written must be found
// before that): without --force it is created exclusively, as an empty
// file, so that a file appearing meanwhile is not overwritten either. The
// reservation removes that empty file again unless the download succeeded.
// Thread-safety: pure functions; a SaveTarget belongs to one thread.
#pragma once

#include <optional>
#include <string>

#include "base/file_info.h"
#include "base/status.h"

namespace velmorin::cli {

// The name to save a transfer under when the user named none:
// SafeFileName(sender_name) without leading dots, so that a sender cannot
// make the receiver write a hidden file (".bashrc" becomes "bashrc"), and
// kFallbackFileName when nothing else is left.
std::string DefaultSaveName(const std::string& sender_name);

// The path to save under:
//  - no `output`: DefaultSaveName(sender_name), in the current folder;
//  - `output` names an existing folder: DefaultSaveName(sender_name) inside
//    it;
//  - otherwise `output` as given (the user's own choice, a hidden name
//    included).
std::string ChooseSavePath(const std::optional<std::string>& output,
                           const std::string& sender_name);

// Overwrite policy of Reserve.
enum class Overwrite { kRefuse, kAllow };

class SaveTarget {
 public:
  // Checks that `path` can be written before anything is downloaded:
  //  - a missing file is created empty, exclusively (an existing name,
  //    a dangling link included, is never touched);
  //  - an existing one is refused with kRefuse; with kAllow it must be a
  //    writable file, which is opened without truncating it.
  // Errors carry a message for the user.
  static Result<SaveTarget> Reserve(const std::string& path, Overwrite overwrite);

  SaveTarget(SaveTarget&& other) noexcept;
  SaveTarget& operator=(SaveTarget&&) = delete;
  SaveTarget(const SaveTarget&) = delete;

  // Removes the file created by Reserve unless Keep() was called, and only
  // while it is that file: one that took its name meanwhile, or a file that
  // existed before, is left alone.
  ~SaveTarget();

  // The download succeeded: keep the file.
  void Keep() { created_ = false; }

  const std::string& path() const { return path_; }

 private:
  SaveTarget(std::string path, bool created, FileInfo identity = {})
      : path_(std::move(path)), created_(created), identity_(identity) {}

  std::string path_;
  bool created_;       // Reserve created the file and it is still ours to remove
  FileInfo identity_;  // of the file Reserve created
};

}  // namespace velmorin::cli

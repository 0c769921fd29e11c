/*
 * Names, recognises, creates and removes an upload's temporary files. TransferTempPath names a
 * file in the temporary folder by the clock, and CreateExclusiveFile creates it. TempFileGuard,
 * once armed with that path and a descriptor, removes the name on Remove or on destruction and
 * hands the slow last close to CloseInBackground.
 */
#include "engine/temp_files.h"

#include <chrono>
#include <thread>

#include "base/build_config.h"
#include "base/file_info.h"
#include "base/file_ops.h"
#include "base/temp_dir.h"

namespace velmorin {

std::string TransferTempDir() {
  Result<std::string> dir = TempDir();
  return dir.ok() ? std::move(dir).value() : std::string("/tmp");
}

std::string TransferTempPath(std::string_view prefix, std::string_view suffix) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::string dir = TransferTempDir();
  const std::string_view separators = build::kPathSeparators;
  // Adds a separator only when the folder does not already end in one, so "/tmp" and "/tmp/" give
  // the same path.
  if (separators.find(dir.back()) == std::string_view::npos) dir += separators.front();
  return dir + std::string(prefix) + std::to_string(ns) + std::string(suffix);
}

bool IsTransferTempFile(const std::string& path) {
  const size_t slash = path.find_last_of(build::kPathSeparators);
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  if (!isOrphanedTransferFile(name)) return false;
  // A bare name counts as being in the current folder; the folders are compared by identity, so
  // another spelling of the temporary folder still matches.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  Result<FileInfo> in = GetFileInfo(folder, /*follow_links=*/true);
  Result<FileInfo> temp = GetFileInfo(TransferTempDir(), /*follow_links=*/true);
  return in.ok() && temp.ok() && in->same_entry(*temp);
}

Result<UniqueFd> CreateExclusiveFile(const std::string& path) { return CreateNewFile(path, 0600); }

void CloseInBackground(UniqueFd fd) {
  if (!fd.valid()) return;
  // The descriptor is released before the thread is made, so when thread creation throws, the
  // catch still owns raw and closes it here.
  int raw = fd.release();
  try {
    std::thread([raw] { (void)UniqueFd(raw).reset(); }).detach();
  } catch (...) {
    (void)UniqueFd(raw).reset();  // no thread to be had: pay here
  }
}

void TempFileGuard::Arm(std::string path, int fd) {
  path_ = std::move(path);
  // Drops any descriptor kept by an earlier Arm; without a valid fd or a successful duplicate,
  // only the name is removed.
  held_ = UniqueFd();
  if (fd >= 0) {
    if (Result<UniqueFd> copy = DuplicateFd(fd); copy.ok()) held_ = std::move(copy).value();
  }
}

void TempFileGuard::Remove() {
  if (path_.empty()) return;
  (void)RemoveFile(path_);
  path_.clear();
  // The name goes first, then the held descriptor is closed off this thread, where the storage is
  // freed.
  CloseInBackground(std::move(held_));
}

void TempFileGuard::Disarm() {
  path_.clear();
  (void)held_.reset();
}

}  // namespace velmorin

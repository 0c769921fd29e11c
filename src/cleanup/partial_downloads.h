// Partial downloads: a download writes its plaintext under a hidden name in
// the target's folder (".velmorin-<ns>.part") and renames it into place
// once complete. A receiver killed meanwhile leaves that file behind; the
// next download into the same folder removes it.
// Thread-safety: no state; may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "cleanup/temp_cleanup.h"

namespace velmorin {

inline constexpr std::string_view kPartialDownloadPrefix = ".velmorin-";
inline constexpr std::string_view kPartialDownloadSuffix = ".part";

// True for ".velmorin-*.part", byte for byte.
bool isPartialDownloadFile(std::string_view name);

// Removes the partial downloads in `folder` that are stale: regular files
// (never a link or a folder) named by isPartialDownloadFile, owned by the
// user this process runs as, and held open by no process (a download that
// is still running holds its file). Answers how many were removed; a
// folder that cannot be listed gives 0.
int removeStalePartialDownloads(const std::string& folder,
                                const RemovalOps& ops = systemRemovalOps());

}  // namespace velmorin

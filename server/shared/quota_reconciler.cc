#include "server/shared/quota_reconciler.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace velmorin::server {

Result<ReconciledCounts> ReconcileQuota(TransferStore& store, SharedQuota& quota,
                                        int64_t settled_before, int64_t expiring_before) {
  ReconciledCounts counts;
  // The listed tokens as hashes: 8 bytes a transfer. A stale entry whose
  // hash meets a listed one's stays until its expiry, as it would anyway.
  std::vector<size_t> listed;
  const std::hash<std::string> hash;
  Status failure = Status::Ok();
  Status listing = store.ListTokens([&](const std::vector<std::string>& tokens) {
    if (!failure.ok()) return;
    for (const std::string& token : tokens) listed.push_back(hash(token));
    Result<std::vector<std::string>> missing = quota.Uncounted(tokens);
    if (!missing.ok()) {
      failure = missing.status();
      return;
    }
    for (const std::string& token : *missing) {
      // Gone since the listing, expired, or unreadable now: not counted.
      Result<StoredTransfer> stored = store.Describe(token);
      if (!stored.ok() || stored->created >= settled_before || stored->created < expiring_before) {
        continue;
      }
      Result<bool> added = quota.CountStored(token, stored->size, stored->created);
      if (!added.ok()) {
        failure = added.status();
        return;
      }
      if (*added) ++counts.counted;
    }
  });
  RETURN_IF_ERROR(listing);
  RETURN_IF_ERROR(failure);

  std::sort(listed.begin(), listed.end());
  std::vector<std::string> unlisted;
  RETURN_IF_ERROR(quota.ListCounted([&](const SharedQuota::CountedPage& entries) {
    for (const auto& [token, created] : entries) {
      if (created < settled_before &&
          !std::binary_search(listed.begin(), listed.end(), hash(token))) {
        unlisted.push_back(token);
      }
    }
  }));
  for (const std::string& token : unlisted) {
    // Only what the store says is not there is forgotten.
    Result<StoredTransfer> stored = store.Describe(token);
    if (stored.ok() || stored.status().code() != StatusCode::kNotFound) continue;
    RETURN_IF_ERROR(quota.Removed(token));
    ++counts.forgotten;
  }
  return counts;
}

}  // namespace velmorin::server

// ReconcileQuota: brings the stored entries of a shared quota back in line
// with what the store holds. Counting follows the store's own changes a
// step behind, so an instance that dies between the two leaves the count
// wrong: a transfer committed but never counted (the quota then lets more
// in than it should, for as long as the transfer stays), or one removed but
// still counted (until its expiry time).
//
// The store is listed once: transfers it holds without an entry are
// counted with the size and time the store gives; entries of transfers the
// listing did not show are forgotten once the store confirms them absent.
// Only what is older than `settled_before` (Unix seconds, a good while
// before the listing starts) is touched: a listing need not show what was
// stored while it ran, and a transfer being committed, consumed or removed
// right now is counted or subtracted by the instance doing it. Transfers
// uploaded before `expiring_before` are left to expiry, which may already
// have subtracted them. A listing that fails changes nothing that relies
// on its being whole.
// Thread-safety: as the store and the quota.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "server/shared/shared_state.h"
#include "server/store/transfer_store.h"

namespace velmorin::server {

struct ReconciledCounts {
  int counted = 0;    // transfers stored but not counted before
  int forgotten = 0;  // entries of transfers no longer stored
};

Result<ReconciledCounts> ReconcileQuota(TransferStore& store, SharedQuota& quota,
                                        int64_t settled_before, int64_t expiring_before);

}  // namespace velmorin::server

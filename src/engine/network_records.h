// The page's records of the network layer's connection and update checks.
// Thread-safety: pure functions.
#pragma once

#include "engine/records.h"
#include "net/transfer_api_client.h"
#include "net/update_check.h"

namespace velmorin {

// The connection record: connected, ssl (the answer came over TLS) and the
// base URL form reported.
ServerConnectionInfo ToRecord(const ConnectionCheck& check);

// The update record, with an empty changelog.
UpdateInfo ToRecord(const UpdateCheck& check);

}  // namespace velmorin

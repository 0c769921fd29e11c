// What the transfer server's answer means when it is not a 200: the outcome
// of an upload, preview or download for the answer's status (see
// net/transfer_api_client.h for the protocol).
// Thread-safety: a function without shared state.
#pragma once

#include "engine/transfer_outcome.h"
#include "net/http_client.h"

namespace velmorin {

// 403 access denied; 404 the upload's endpoint, or a preview's or
// download's transfer, not found; 409 an upload conflict (another status to
// a download); 429 rate limited, with the server's own words, if any, in
// server_text (at most a few KiB of the body are read; each edge decides how
// to show them); any other status kOtherStatus. The status is kept in every case.
TransferOutcome AnswerOutcome(TransferKind kind, HttpResponse& response);

}  // namespace velmorin

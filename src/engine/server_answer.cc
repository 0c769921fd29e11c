/*
 * Turns a non-200 answer of the transfer server into a TransferOutcome: CodeOf picks the code from
 * the status and from whether the transfer is an upload, and AnswerOutcome keeps the status in
 * every case.
 */
#include "engine/server_answer.h"

#include "net/transfer_api_client.h"

namespace velmorin {

namespace {

OutcomeCode CodeOf(TransferKind kind, int status) {
  const bool upload = kind == TransferKind::kUpload;
  switch (status) {
    case 403:
      return OutcomeCode::kAccessDenied;
    case 404:
      return upload ? OutcomeCode::kEndpointNotFound : OutcomeCode::kNotFound;
    case 409:
      return upload ? OutcomeCode::kConflict : OutcomeCode::kOtherStatus;
    case 429:
      return OutcomeCode::kRateLimited;
    default:
      return OutcomeCode::kOtherStatus;
  }
}

}  // namespace

TransferOutcome AnswerOutcome(TransferKind kind, HttpResponse& response) {
  TransferOutcome outcome{.kind = kind, .code = CodeOf(kind, response.status())};
  outcome.status = response.status();
  // Only a 429 has its body read for the server's message; every other status leaves server_text
  // empty.
  if (outcome.code == OutcomeCode::kRateLimited) outcome.server_text = RateLimitMessage(response);
  return outcome;
}

}  // namespace velmorin

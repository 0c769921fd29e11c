#include "engine/server_answer.h"

#include "engine/page_texts.h"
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
  if (outcome.code == OutcomeCode::kRateLimited) {
    // A server must not be able to make a failure read as a success.
    std::string text = RateLimitMessage(response);
    if (text.empty()) text = kRateLimitText;
    if (!ReadsAsOwnResult(text)) outcome.server_text = std::move(text);
  }
  return outcome;
}

}  // namespace velmorin

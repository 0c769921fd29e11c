/*
 * Builds Status values and the named error constructors. An OK Status has no record, and every
 * error gets a fresh shared record. Copies of a Status share that record, which is what SameAs
 * compares.
 */
#include "base/status.h"

namespace velmorin {

namespace {
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

// Passing kOk drops the message: the Status is OK and has no record. Any other code gets its own
// new record, so two calls with equal arguments are equal under == but not SameAs.
Status::Status(StatusCode code, std::string message)
    : rep_(code == StatusCode::kOk ? nullptr
                                   : std::make_shared<const Rep>(Rep{code, std::move(message)})) {}

// An OK Status has no record, so it answers a reference to one static empty string, which stays
// valid after the Status is gone.
const std::string& Status::message() const { return rep_ ? rep_->message : EmptyString(); }

// The text carries only the message, not the code.
std::string Status::ToString() const { return ok() ? "OK" : message(); }

Status CancelledError(std::string message) { return {StatusCode::kCancelled, std::move(message)}; }
Status InvalidArgumentError(std::string message) {
  return {StatusCode::kInvalidArgument, std::move(message)};
}
Status NotFoundError(std::string message) { return {StatusCode::kNotFound, std::move(message)}; }
Status DataLossError(std::string message) { return {StatusCode::kDataLoss, std::move(message)}; }
Status IoError(std::string message) { return {StatusCode::kIoError, std::move(message)}; }
Status UnavailableError(std::string message) {
  return {StatusCode::kUnavailable, std::move(message)};
}
Status InternalError(std::string message) { return {StatusCode::kInternal, std::move(message)}; }

}  // namespace velmorin

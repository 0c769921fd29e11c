// Status and Result<T>: errors as values.
//
// A Status is either OK or carries a code and a message. Fixed errors that
// callers compare by identity (the container's errors, for example) are
// created once as `static const Status&` and compared with SameAs(), which
// looks at the identity of the shared error record, not at its text.
// Thread-safety: Status and Result are values; copies may move between threads.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmorin {

enum class StatusCode {
  kOk = 0,
  kCancelled,
  kInvalidArgument,
  kNotFound,
  kDataLoss,         // damaged or foreign data
  kUnauthenticated,  // wrong key
  kIoError,
  kUnavailable,  // a peer did not answer
  kInternal,
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK
  Status(StatusCode code, std::string message);

  static Status Ok() { return Status(); }

  bool ok() const { return rep_ == nullptr; }
  StatusCode code() const { return rep_ ? rep_->code : StatusCode::kOk; }
  const std::string& message() const;

  // True when both are OK, or both are copies of the same error value.
  bool SameAs(const Status& other) const { return rep_ == other.rep_; }

  // Code and message equal (identity not required).
  bool operator==(const Status& other) const {
    return code() == other.code() && message() == other.message();
  }

  std::string ToString() const;

 private:
  struct Rep {
    StatusCode code;
    std::string message;
  };
  std::shared_ptr<const Rep> rep_;
};

Status CancelledError(std::string message = "cancelled");
Status InvalidArgumentError(std::string message);
Status NotFoundError(std::string message);
Status DataLossError(std::string message);
Status IoError(std::string message);
Status UnavailableError(std::string message);
Status InternalError(std::string message);

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}         // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    assert(!status_.ok() && "Result needs a value or an error");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace velmorin

#define VELMORIN_CONCAT_INNER(a, b) a##b
#define VELMORIN_CONCAT(a, b) VELMORIN_CONCAT_INNER(a, b)

// RETURN_IF_ERROR(expr): returns the Status of expr when it is not OK.
#define RETURN_IF_ERROR(expr)        \
  do {                               \
    ::velmorin::Status _st = (expr); \
    if (!_st.ok()) return _st;       \
  } while (0)

// ASSIGN_OR_RETURN(lhs, expr): unwraps a Result or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(VELMORIN_CONCAT(_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.status();         \
  lhs = std::move(tmp).value()

// CoreError and Result: how every core operation reports failure.
//
// Errors are values. A CoreError names one of four kinds and carries a detail
// text; message() renders the exact text the Python binding shows. A broken
// internal invariant is not a CoreError: it throws InternalFault, which only
// the binding catches (it becomes an exception outside Python's Exception tree).
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace nerivo {

class CoreError {
 public:
  // Declaration order is part of the contract (it is the variant order).
  enum class Kind { Storage, NotFound, InvalidInput, Serialization };

  CoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static CoreError storage(std::string detail) { return {Kind::Storage, std::move(detail)}; }
  static CoreError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
  static CoreError invalid_input(std::string detail) { return {Kind::InvalidInput, std::move(detail)}; }
  static CoreError serialization(std::string detail) { return {Kind::Serialization, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // What a storage failure means for a caller, beyond its text: whether
  // waiting, another file, or other permissions would help. The binding
  // raises a distinct exception for each; Other is every remaining case.
  enum class Cause { Other, Locked, NotADatabase, CannotOpen, ReadOnly };
  Cause cause() const { return cause_; }
  // The file the failure concerns, when one does (empty otherwise).
  const std::string& path() const { return path_; }
  CoreError with_cause(Cause cause, std::string path) && {
    cause_ = cause;
    path_ = std::move(path);
    return std::move(*this);
  }
  // The same failure, its detail reworded (the cause and path are kept).
  CoreError with_detail(std::string detail) const& {
    CoreError copy = *this;
    copy.detail_ = std::move(detail);
    return copy;
  }

  // "Storage error: ", "Not found: ", "Invalid input: " or "Serialization error: "
  // followed by the detail.
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
  Cause cause_ = Cause::Other;
  std::string path_;
};

// std::expected with [[nodiscard]] on the type, so an ignored result is a
// compiler warning wherever it is returned.
template <class T>
class [[nodiscard]] Result : public std::expected<T, CoreError> {
 public:
  using std::expected<T, CoreError>::expected;
  Result(const std::expected<T, CoreError>& e) : std::expected<T, CoreError>(e) {}
  Result(std::expected<T, CoreError>&& e) : std::expected<T, CoreError>(std::move(e)) {}
};

using Status = Result<void>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected<CoreError>(std::move(e)); }
inline std::unexpected<CoreError> storage_error(std::string detail) {
  return std::unexpected<CoreError>(CoreError::storage(std::move(detail)));
}

// A broken invariant inside the core (for example the OS refusing random
// bytes). Never used for bad input or database failures.
class InternalFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace nerivo

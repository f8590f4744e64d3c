// Errors as values: an Error carries a message and, optionally, the error that
// caused it. Result<T> holds either a value or an Error. Used everywhere.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message, std::shared_ptr<const Error> cause = nullptr)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  const std::string& message() const { return message_; }
  // The error this one was built from, or null.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Wrap builds prefix + cause.message() and keeps the cause attached.
inline Error Wrap(std::string_view prefix, const Error& cause) {
  return Error(std::string(prefix) + cause.message(), std::make_shared<Error>(cause));
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

inline Result<void> Ok() { return {}; }

}  // namespace base

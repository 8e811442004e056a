// Error values of the host: a text that reads "context: cause" once wrapped.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace deskhost::internal {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // Puts `context` in front: "context: cause".
  [[nodiscard]] Error Wrap(const std::string& context) const {
    return Error(context + ": " + message_);
  }

 private:
  std::string message_;
};

// A value or an Error.
template <typename T>
class [[nodiscard]] ErrorOr {
 public:
  ErrorOr(T value) : v_(std::move(value)) {}          // NOLINT: implicit by design
  ErrorOr(Error error) : v_(std::move(error)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace deskhost::internal

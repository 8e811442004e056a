#pragma once
// Host errors as values. An Error is immutable and cheap to copy (shared
// chain of layers); wrapping adds a layer whose text reads "context: cause".
//
// Thread safety: an Error may be copied and read from any thread.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace deskhost {

enum class ErrorKind {
  kGeneric,
  // End of data before any byte of the item was read.
  kEndOfData,
  // End of data after part of the item was read.
  kUnexpectedEndOfData,
};

// Structured detail an error can carry (for example a reply error from the
// other side of a channel). Looked up with Error::As<T>().
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual std::string Text() const = 0;
};

class Error {
 public:
  explicit Error(std::string text);
  // An error of a given kind with its own text (for example a reader's
  // "message corrupted: not enough bytes in buffer", which is out of data).
  Error(std::string text, ErrorKind kind);

  // The end-of-data errors of the readers: "EOF" when nothing of the item
  // was read, "unexpected EOF" when it was cut short.
  static Error EndOfData();
  static Error UnexpectedEndOfData();
  // An error carrying a code (a method handler uses it to choose the code of
  // its error reply). Text is `text`.
  static Error WithCode(std::string code, std::string text);
  // An error whose text is the payload's text.
  static Error FromPayload(std::shared_ptr<const ErrorPayload> payload);

  // A new error reading "context: <this error's text>".
  [[nodiscard]] Error Wrap(std::string_view context) const;

  // Full text of the chain.
  std::string Text() const;
  // Words of the outermost layer only.
  const std::string& words() const;
  ErrorKind kind() const;
  // The wrapped error, or nullptr for the innermost layer.
  const Error* cause() const;
  // True when any layer of the chain has this kind.
  bool Is(ErrorKind kind) const;
  // True when the chain ends in one of the two end-of-data errors.
  bool IsEndOfData() const {
    return Is(ErrorKind::kEndOfData) || Is(ErrorKind::kUnexpectedEndOfData);
  }
  // The nearest code along the chain, or nullptr when no layer has one.
  const std::string* code() const;

  // The nearest payload of type T along the chain, or nullptr.
  template <class T>
  const T* As() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string words;
  ErrorKind kind = ErrorKind::kGeneric;
  std::optional<std::string> code;
  std::shared_ptr<const ErrorPayload> payload;
  Error cause{std::shared_ptr<const Node>()};  // null node: innermost layer
};

template <class T>
const T* Error::As() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (auto* p = dynamic_cast<const T*>(n->payload.get())) return p;
  }
  return nullptr;
}

std::ostream& operator<<(std::ostream& os, const Error& error);

// Either a value or an Error. Result<void> is success or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <class U, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                          !std::is_same_v<std::decay_t<U>, T> &&
                                          !std::is_same_v<std::decay_t<U>, Error> &&
                                          !std::is_same_v<std::decay_t<U>, Result>,
                                      int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok().
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok().
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace deskhost

#define DESKHOST_CONCAT_INNER_(a, b) a##b
#define DESKHOST_CONCAT_(a, b) DESKHOST_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define DESKHOST_TRY(expr)                                                \
  do {                                                                    \
    auto&& deskhost_try_r_ = (expr);                                      \
    if (!deskhost_try_r_.ok()) return std::move(deskhost_try_r_).error(); \
  } while (0)

// Same, wrapping the error in `context` first.
#define DESKHOST_TRY_WRAP(expr, context)                                     \
  do {                                                                       \
    auto&& deskhost_try_r_ = (expr);                                         \
    if (!deskhost_try_r_.ok()) return deskhost_try_r_.error().Wrap(context); \
  } while (0)

// `lhs = value of expr`, or return its error.
#define DESKHOST_ASSIGN_OR_RETURN(lhs, expr) \
  DESKHOST_ASSIGN_OR_RETURN_IMPL_(DESKHOST_CONCAT_(deskhost_r_, __LINE__), lhs, expr)
#define DESKHOST_ASSIGN_OR_RETURN_IMPL_(r, lhs, expr) \
  auto r = (expr);                                    \
  if (!r.ok()) return std::move(r).error();           \
  lhs = std::move(r).value()

// `lhs = value of expr`, or return its error wrapped in `context`.
#define DESKHOST_ASSIGN_OR_WRAP(lhs, expr, context) \
  DESKHOST_ASSIGN_OR_WRAP_IMPL_(DESKHOST_CONCAT_(deskhost_r_, __LINE__), lhs, expr, context)
#define DESKHOST_ASSIGN_OR_WRAP_IMPL_(r, lhs, expr, context) \
  auto r = (expr);                                           \
  if (!r.ok()) return r.error().Wrap(context);               \
  lhs = std::move(r).value()

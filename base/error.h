// Error values and results.
//
// An Error carries its text and, when it wraps, the inner error. A wrapped error's text ends with
// the inner text ("connect: handshake timed out"), and is() walks the chain to find an inner error
// by identity. Errors that the system shares by identity are named constants (see errors.h).
#pragma once

#include <memory>
#include <utility>
#include <variant>
#if __has_include(<expected>)
#include <expected>
#endif
#include <string>
#include <string_view>

namespace orvik {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);

  // An error whose text is `text` (which should already end with inner's text) wrapping `inner`.
  static Error wrap(std::string text, const Error& inner);

  const std::string& text() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // True if this error or one that it wraps is `target` itself (same identity, not same text).
  bool is(const Error& target) const;

  // The wrapped error, or nullptr.
  const Error* unwrap() const { return node_->inner ? &*node_->inner : nullptr; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> inner;
  };
  std::shared_ptr<const Node> node_;
};

#if defined(__cpp_lib_expected)

template <class T = void>
using Result = std::expected<T, Error>;
using Failure = std::unexpected<Error>;

#else

// The fuzz build's clang cannot compile libstdc++'s std::expected; this is the subset we use:
// construction from a value or fail(), bool test, *, ->, value(), error(), has_value().
struct Failure {
  explicit Failure(Error e) : err(std::move(e)) {}
  Error err;
};

template <class T = void>
class Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Failure> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.err)) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Failure f) : err_(std::make_shared<Error>(std::move(f.err))) {}
  bool has_value() const { return !err_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  void operator*() const {}
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

#endif

// `return fail(err);` from a function returning Result<T>.
inline Failure fail(Error e) { return Failure(std::move(e)); }
inline Failure fail(std::string text) { return Failure(Error(std::move(text))); }

}  // namespace orvik

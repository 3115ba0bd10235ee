// Errors are values. A sentinel is an Error made once by NewError; wrapping
// keeps every sentinel it carries recognisable through Is().
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine {

namespace runtimex {
[[noreturn]] void Panic(std::string_view message);
}  // namespace runtimex

class Error {
 public:
  Error() = default;  // no error

  // A new sentinel with its own identity.
  static Error NewError(std::string text);
  // "text" carrying the identities of every error in `carried`
  // (the %w of a format).
  static Error Carrying(std::string text, std::initializer_list<Error> carried);

  // "context: cause", keeping the cause's identities.
  Error Wrap(std::string_view context) const;
  // "this: detail", keeping this error's identities.
  Error WithDetail(std::string_view detail) const;

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }
  const std::string& Text() const;
  // True when `sentinel` is this error or is carried by it.
  bool Is(const Error& sentinel) const;

 private:
  struct Node {
    std::string text;
    std::vector<const void*> ids;  // identities carried, own first for sentinels
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // An empty error here would read as success with no value behind it.
  Result(Error err) : err_(std::move(err)) {  // NOLINT(google-explicit-constructor)
    if (!err_) runtimex::Panic("Result made from no error");
  }

  bool Ok() const { return err_.Ok(); }
  explicit operator bool() const { return Ok(); }
  const Error& Err() const { return err_; }
  T& Value() & { return checked(); }
  const T& Value() const& { return checked(); }
  T&& Value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }

 private:
  T& checked() {
    if (!value_) runtimex::Panic("value of a failed Result: " + err_.Text());
    return *value_;
  }
  const T& checked() const {
    if (!value_) runtimex::Panic("value of a failed Result: " + err_.Text());
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace engine

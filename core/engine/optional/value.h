// A value that may be absent. Holds a private copy of the value.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/engine/runtimex/runtimex.h"

namespace engine::optional {

namespace detail {
template <typename T>
concept NullComparable = requires(const T& v) {
  { v == nullptr } -> std::convertible_to<bool>;
};
}  // namespace detail

template <typename T>
class Value {
 public:
  Value() = default;  // none

  bool IsNone() const { return !v_.has_value(); }

  // The value; calling it on none is a programming error.
  T Unwrap() const {
    runtimex::Assert(v_.has_value(), "is none");
    return *v_;
  }

  T UnwrapOr(T fallback) const { return v_.has_value() ? *v_ : std::move(fallback); }

  template <typename U>
  friend Value<U> Some(U v);

 private:
  std::optional<T> v_;
};

// A value holding v; a null pointer-like v gives none.
template <typename T>
Value<T> Some(T v) {
  Value<T> out;
  if constexpr (detail::NullComparable<T>) {
    if (v == nullptr) return out;
  }
  out.v_.emplace(std::move(v));
  return out;
}

}  // namespace engine::optional

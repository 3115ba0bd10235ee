// A value that may be absent. Holds a private copy of the value.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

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

  // null for none, the value's JSON otherwise.
  nlohmann::json MarshalJSON() const {
    if (IsNone()) return nullptr;
    return nlohmann::json(*v_);
  }

  // Exactly "null" gives none; anything else must decode as T.
  // Returns false (leaving the value untouched) when it does not.
  bool UnmarshalJSON(std::string_view text);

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

template <typename T>
bool Value<T>::UnmarshalJSON(std::string_view text) {
  if (text == "null") {
    v_.reset();
    return true;
  }
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return false;
  try {
    *this = Some(j.template get<T>());
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

}  // namespace engine::optional

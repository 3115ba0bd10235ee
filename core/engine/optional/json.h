// JSON form of optional values (kept apart: the engine's data flow does not
// use it, and the JSON header is heavy).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/engine/optional/value.h"

namespace engine::optional {

// null for none, the value's JSON otherwise.
template <typename T>
nlohmann::json MarshalJSON(const Value<T>& v) {
  if (v.IsNone()) return nullptr;
  return nlohmann::json(v.Unwrap());
}

// Exactly "null" gives none; anything else must decode as T. Returns false
// (leaving `v` untouched) when it does not.
template <typename T>
bool UnmarshalJSON(std::string_view text, Value<T>& v) {
  if (text == "null") {
    v = Value<T>();
    return true;
  }
  auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return false;
  try {
    v = Some(j.template get<T>());
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

}  // namespace engine::optional

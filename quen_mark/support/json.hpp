#pragma once
// One JSON type for the whole system: members keep the order in which they were written or parsed.

#include <optional>

#include <nlohmann/json.hpp>

namespace quen_mark {
using Json = nlohmann::ordered_json;

// The value, or null when there is none.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
}  // namespace quen_mark

#pragma once
// One JSON type for the whole system: members keep the order in which they were written or parsed.

#include <nlohmann/json.hpp>

namespace quen_mark {
using Json = nlohmann::ordered_json;
}  // namespace quen_mark

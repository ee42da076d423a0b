#pragma once
// The member names of a JSON object in its own order, for tests that check how an answer or a
// stored record orders its members.

#include <string>
#include <vector>

#include "quen_mark/support/json.hpp"

namespace quen_mark::testing {

inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& member : object.items()) keys.push_back(member.key());
  return keys;
}

}  // namespace quen_mark::testing

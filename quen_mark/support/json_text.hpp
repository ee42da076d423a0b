#pragma once
// The two ways the system writes JSON as text. Both write non-ASCII characters as themselves and
// never fail: malformed UTF-8 inside a text (which parsing refuses, so it can only come from code)
// is written as U+FFFD.

#include <string>

#include "quen_mark/support/json.hpp"

namespace quen_mark {

// The canonical text of a value, the input of a job's request fingerprint: keys sorted by code point
// at every level, ", " between members and ": " after keys, no other white space; only '"', '\' and
// the characters below U+0020 escaped (\" \\ \b \f \n \r \t, the rest as \u00xx in lowercase hex);
// integers in plain decimal, other numbers as compact_json writes them.
std::string canonical_json(const Json& value);

// The compact answer form: members in their stored order, no white space; numbers that are not
// whole are written as the shortest text that reads back to the same double, whole doubles with ".0".
std::string compact_json(const Json& value);

}  // namespace quen_mark

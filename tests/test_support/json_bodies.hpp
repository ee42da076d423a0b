#pragma once
// JSON bodies shaped to load a parser: one object of many distinct members, and one text of the
// same size. The bytes are deterministic, so the same call gives the same body.

#include <cstddef>
#include <string>

namespace quen_mark::testing {

// The `index`-th key of a shortest-first enumeration over the printable ASCII characters that need
// no escape: 93 keys of one character, then 93 * 93 of two, and so on. Distinct for every index.
std::string nth_member_key(std::size_t index);

// {"<key 0>":0,"<key 1>":0,...} with `members` members.
std::string object_with_members(std::size_t members);

// One object with as many distinct members as fit in `bytes`, padded with trailing spaces to
// exactly `bytes` (at least 2).
std::string widest_object(std::size_t bytes);

// One JSON text of exactly `bytes` bytes (at least 2): a quoted run of letters.
std::string longest_string(std::size_t bytes);

}  // namespace quen_mark::testing

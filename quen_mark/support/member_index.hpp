#pragma once
// Finds the members of one JSON object under construction by key in constant time. The object's own
// lookup compares the key with every member in turn, so building an object of n distinct members
// through it costs n * n comparisons: seconds for a body of one megabyte.
//
// One index serves one object while it is being filled and is dropped with it. The index holds
// positions, not keys, so the object may grow and move its members freely. Not thread-safe.

#include <cstdint>
#include <string>
#include <vector>

#include "quen_mark/support/json.hpp"

namespace quen_mark {

class MemberIndex {
 public:
  // The value of the member named `key` of `object`, appended as null after the others when the
  // object has no such member yet (a repeated key keeps its first place). `object` must be the
  // same object on every call, changed only through this index.
  Json& member(Json::object_t& object, std::string&& key);

 private:
  using Members = Json::object_t::Container;

  // A member's key hash and 1 + its position; position 0 marks a free slot. The hash settles
  // nearly every probe without touching the member, and lets the table grow without rehashing.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t position = 0;
  };

  Json& search_all(Members& members, std::string&& key);
  Json& search_slots(Members& members, std::string&& key);
  void grow(const Members& members);
  void place(Slot slot);

  // Open addressing with linear probing, at most half full. Empty while the object is small
  // enough for a plain search.
  std::vector<Slot> slots_;
};

}  // namespace quen_mark

#include "quen_mark/support/member_index.hpp"

#include <bit>
#include <stdexcept>
#include <utility>

#include "quen_mark/support/keyed_hash.hpp"

namespace quen_mark {
namespace {

// Below this many members a plain search is cheaper than hashing the key.
constexpr std::size_t INDEXED_FROM = 16;
constexpr std::size_t FIRST_SLOTS = 64;

Json& append(Json::object_t::Container& members, std::string&& key) {
  if (members.size() >= UINT32_MAX) throw std::length_error("too many members in one JSON object");
  members.emplace_back(std::move(key), nullptr);
  return members.back().second;
}

}  // namespace

Json& MemberIndex::member(Json::object_t& object, std::string&& key) {
  Members& members = object;
  return members.size() < INDEXED_FROM ? search_all(members, std::move(key)) : search_slots(members, std::move(key));
}

Json& MemberIndex::search_all(Members& members, std::string&& key) {
  for (auto& [name, value] : members) {
    if (name == key) return value;
  }
  return append(members, std::move(key));
}

Json& MemberIndex::search_slots(Members& members, std::string&& key) {
  if (2 * (members.size() + 1) > slots_.size()) grow(members);
  const auto hash = static_cast<std::uint32_t>(keyed_hash(key));
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.position == 0) {
      Json& value = append(members, std::move(key));
      slot = {hash, static_cast<std::uint32_t>(members.size())};
      return value;
    }
    if (slot.hash != hash) continue;
    auto& [name, value] = members[slot.position - 1];
    if (name == key) return value;
  }
}

void MemberIndex::grow(const Members& members) {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max(FIRST_SLOTS, std::bit_ceil(4 * members.size()))));
  if (old.empty()) {
    for (std::size_t position = 0; position < members.size(); ++position) {
      place({static_cast<std::uint32_t>(keyed_hash(members[position].first)), static_cast<std::uint32_t>(position + 1)});
    }
    return;
  }
  for (const Slot& slot : old) {
    if (slot.position != 0) place(slot);
  }
}

void MemberIndex::place(Slot slot) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = slot.hash & mask;
  while (slots_[at].position != 0) at = (at + 1) & mask;
  slots_[at] = slot;
}

}  // namespace quen_mark

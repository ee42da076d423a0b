#pragma once
// SipHash-2-4: a fast hash of short texts under a secret key. Whoever does not know the key cannot
// choose texts that collide, so a table indexed by it keeps constant-time lookups whatever keys a
// request body holds.
//
// Thread-safety: pure functions; the process key is made once, on first use, thread-safely.

#include <array>
#include <cstdint>
#include <string_view>

namespace quen_mark {

using HashKey = std::array<std::uint64_t, 2>;

// SipHash-2-4 of the bytes of `text` under `key` (the 16 key bytes read as two little-endian words).
std::uint64_t siphash24(std::string_view text, const HashKey& key);

// siphash24 under one random key made for this process.
std::uint64_t keyed_hash(std::string_view text);

}  // namespace quen_mark

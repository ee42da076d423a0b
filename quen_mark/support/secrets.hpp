#pragma once
// Identifiers, secrets and their comparison. All randomness comes from the system's
// cryptographic random source (platform::fill_random).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quen_mark {

// 32 lowercase hexadecimal characters of a random (version 4) UUID.
std::string random_uuid_hex();

// 32 random bytes in URL-safe Base64 without padding: 43 characters. Used for keys and worker tokens.
std::string random_token();

// A fresh secret 128-bit key for a keyed hash, so that nobody outside can choose texts that collide.
std::array<std::uint64_t, 2> random_hash_key();

// Compares two texts in a time that does not depend on where they differ (nor on their contents
// when their lengths differ).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quen_mark

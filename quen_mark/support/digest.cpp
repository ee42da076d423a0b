/*
 * Turns the platform's SHA-256 bytes into lowercase hexadecimal text.
 */
#include "quen_mark/support/digest.hpp"

#include "quen_mark/platform/platform.hpp"

namespace quen_mark {

std::string sha256_hex(std::string_view bytes) {
  const auto hash = platform::sha256(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(hash.size() * 2, '0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    // High nibble first, so the byte 0xAB becomes "ab".
    text[2 * i] = kHex[hash[i] >> 4];
    text[2 * i + 1] = kHex[hash[i] & 0x0f];
  }
  return text;
}

}  // namespace quen_mark

#include "quen_mark/support/secrets.hpp"

#include <array>
#include <cstring>

#include "quen_mark/platform/platform.hpp"
#include "quen_mark/support/base64.hpp"
#include "quen_mark/support/digest.hpp"

namespace quen_mark {
namespace {

template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
  std::array<unsigned char, N> bytes{};
  platform::fill_random(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

std::string random_uuid_hex() {
  auto bytes = random_bytes<16>();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(32, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kHex[bytes[i] >> 4];
    text[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return text;
}

std::string random_token() {
  const auto bytes = random_bytes<32>();
  return base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::array<std::uint64_t, 2> random_hash_key() {
  const auto bytes = random_bytes<16>();
  std::array<std::uint64_t, 2> key{};
  std::memcpy(key.data(), bytes.data(), bytes.size());
  return key;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Hashing first gives both sides one fixed length, so neither the contents nor a length
  // difference shortens the comparison.
  const std::string left = sha256_hex(a);
  const std::string right = sha256_hex(b);
  // Every byte is visited whatever the differences; volatile keeps the compiler from stopping early.
  const volatile char* l = left.data();
  const volatile char* r = right.data();
  unsigned char difference = 0;
  for (std::size_t i = 0; i < left.size(); ++i) difference |= static_cast<unsigned char>(l[i] ^ r[i]);
  return difference == 0 && a.size() == b.size();
}

}  // namespace quen_mark

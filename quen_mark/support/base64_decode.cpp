#include <array>
#include <cstdint>
#include <utility>

#include "quen_mark/support/base64.hpp"

namespace quen_mark {
namespace {

// A character outside the alphabet sets this bit; OR-ing a group's four lookups and testing the
// bit once per group keeps the hot loop free of per-character branches (a 20 MiB picture arrives
// as about 28 million characters).
constexpr std::uint32_t INVALID = 1u << 24;

struct DecodeTables {
  // tables[i][c] is character c's six bits, already shifted to position i of a four-character group.
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
};

constexpr DecodeTables make_tables() {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  DecodeTables result;
  for (int position = 0; position < 4; ++position) {
    for (auto& entry : result.tables[position]) entry = INVALID;
    for (std::size_t value = 0; value < alphabet.size(); ++value) {
      auto c = static_cast<unsigned char>(alphabet[value]);
      result.tables[position][c] = static_cast<std::uint32_t>(value) << (18 - 6 * position);
    }
  }
  return result;
}

constexpr DecodeTables TABLES = make_tables();

inline std::uint32_t lookup(int position, char c) {
  return TABLES.tables[position][static_cast<unsigned char>(c)];
}

Base64Result failure(const char* reason) { return Base64Result{std::nullopt, reason}; }

constexpr const char* BAD_CHARACTER = "Only the standard Base64 alphabet is allowed, with at most two \"=\" at the end";
constexpr const char* BAD_PADDING = "Incorrect padding";

}  // namespace

Base64Result strict_base64_decode(std::string_view text) {
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view data = text.substr(0, text.size() - padding);
  const std::size_t tail = data.size() % 4;
  // A last group needs at least two characters and exactly the "=" that complete it; "=" after a
  // complete group (as in "==", Base64 of nothing) adds no bits and is accepted.
  if (tail == 1 || (tail == 2 && padding != 2) || (tail == 3 && padding == 0)) {
    // A stray character is the more useful reason when there is one.
    for (char c : data) {
      if (lookup(0, c) & INVALID) return failure(BAD_CHARACTER);
    }
    return failure(BAD_PADDING);
  }

  std::string out(data.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1), '\0');
  char* write = out.data();
  const char* read = data.data();
  const char* const full_end = read + (data.size() - tail);
  std::uint32_t seen = 0;
  for (; read != full_end; read += 4, write += 3) {
    const std::uint32_t v = lookup(0, read[0]) | lookup(1, read[1]) | lookup(2, read[2]) | lookup(3, read[3]);
    seen |= v;
    write[0] = static_cast<char>(v >> 16);
    write[1] = static_cast<char>(v >> 8);
    write[2] = static_cast<char>(v);
  }
  if (tail != 0) {
    std::uint32_t v = lookup(0, read[0]) | lookup(1, read[1]);
    if (tail == 3) v |= lookup(2, read[2]);
    seen |= v;
    write[0] = static_cast<char>(v >> 16);
    if (tail == 3) write[1] = static_cast<char>(v >> 8);
  }
  if (seen & INVALID) return failure(BAD_CHARACTER);
  return Base64Result{std::move(out), {}};
}

}  // namespace quen_mark

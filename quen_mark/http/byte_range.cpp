#include "quen_mark/http/byte_range.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "quen_mark/support/ascii_text.hpp"

namespace quen_mark::http {

namespace {

// Range values are padded with spaces and tabs only.
std::string_view trim_padding(std::string_view text) { return trim_ascii(text, " \t"); }

// Digits only; a value too large for 64 bits saturates (it lies past any file's end).
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (MAX - digit) / 10 ? MAX : value * 10 + digit;
  }
  return value;
}

bool starts_with_bytes_unit(std::string_view field) {
  constexpr std::string_view UNIT = "bytes=";
  if (field.size() < UNIT.size()) return false;
  for (std::size_t i = 0; i < UNIT.size(); ++i) {
    char c = field[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != UNIT[i]) return false;
  }
  return true;
}

ByteRangeRequest suffix_range(std::uint64_t count, std::uint64_t size) {
  if (count == 0 || size == 0) return {ByteRangeRequest::Kind::unsatisfiable};
  return {ByteRangeRequest::Kind::partial, count >= size ? 0 : size - count, size - 1};
}

}  // namespace

ByteRangeRequest parse_byte_range(std::string_view field, std::uint64_t size) {
  field = trim_padding(field);
  if (!starts_with_bytes_unit(field)) return ByteRangeRequest::whole();
  const std::string_view spec = trim_padding(field.substr(6));
  if (spec.find(',') != std::string_view::npos) return ByteRangeRequest::whole();
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return ByteRangeRequest::whole();
  const std::string_view first_text = trim_padding(spec.substr(0, dash));
  const std::string_view last_text = trim_padding(spec.substr(dash + 1));
  if (first_text.empty()) {
    const auto count = parse_count(last_text);
    return count ? suffix_range(*count, size) : ByteRangeRequest::whole();
  }
  const auto first = parse_count(first_text);
  const auto last = last_text.empty() ? std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())
                                      : parse_count(last_text);
  if (!first || !last || *last < *first) return ByteRangeRequest::whole();
  if (*first >= size) return {ByteRangeRequest::Kind::unsatisfiable};
  return {ByteRangeRequest::Kind::partial, *first, std::min(*last, size - 1)};
}

}  // namespace quen_mark::http

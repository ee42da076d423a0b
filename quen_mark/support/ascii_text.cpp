/*
 * Small ASCII helpers: trimming a chosen set of characters, lowering A-Z only, and testing
 * fixed-length lowercase hex.
 */
#include "quen_mark/support/ascii_text.hpp"

namespace quen_mark {

std::string_view trim_ascii(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  // Empty or all-blank text gives an empty view.
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot be npos here, since a non-blank character was already found.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    // Uppercase A-F are rejected.
    if (!(is_ascii_digit(c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quen_mark

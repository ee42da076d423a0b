#pragma once
// ASCII text rules for the system's own words (settings, identifiers): letters and white space
// outside ASCII are left as they are.

#include <cstddef>
#include <string>
#include <string_view>

namespace quen_mark {

// The white space of the C locale's isspace().
inline constexpr std::string_view ASCII_WHITE_SPACE = " \t\n\r\f\v";

// True for 0-9, whatever the locale.
inline constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// `text` without the leading and trailing characters found in `blanks`.
std::string_view trim_ascii(std::string_view text, std::string_view blanks = ASCII_WHITE_SPACE);

// `text` with A-Z turned into a-z.
std::string ascii_lower(std::string_view text);

// True when `text` is exactly `length` characters of 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

}  // namespace quen_mark

#pragma once
// UTF-8 checks shared by the body parser, the record validation and the JSON writers.

#include <cstddef>
#include <string>
#include <string_view>

namespace quen_mark {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The number of code points in well-formed UTF-8 text, in one pass. For malformed text every byte
// that is not a continuation byte counts as one.
std::size_t count_code_points(std::string_view text) noexcept;

// `bytes` with every malformed sequence replaced by U+FFFD; well-formed text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// The code point starting at `at` (< text.size()), moving `at` past it. A malformed sequence gives
// U+FFFD and moves `at` by one byte.
char32_t next_code_point(std::string_view text, std::size_t& at) noexcept;

}  // namespace quen_mark

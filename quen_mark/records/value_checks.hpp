#pragma once
// The checks of single values behind the declared records, in the validation layer's converting
// mode, and the error entries they produce. Each check appends at most one entry for its value
// (type, loc, msg, input and, for a failed constraint, ctx) and answers whether the value passes.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "quen_mark/support/json.hpp"

namespace quen_mark {

// A pattern that must match a whole text. `text` is how error entries show it; `matches` applies it
// to the whole text (a trailing line break is part of the text and so does not match).
struct Pattern {
  std::string_view text;
  bool (*matches)(std::string_view whole_text);
};

// Bounds in code points, both inclusive. The pattern, if any, must outlive the checks.
struct TextBounds {
  std::size_t min_length = 0;
  std::size_t max_length = std::numeric_limits<std::size_t>::max();
  const Pattern* pattern = nullptr;
};

struct IntegerBounds {
  std::int64_t ge = std::numeric_limits<std::int64_t>::min();
  std::int64_t le = std::numeric_limits<std::int64_t>::max();
};

// One error entry appended to `errors` (a JSON array). `ctx` is left out when null.
void add_error(Json& errors, std::string_view type, Json loc, std::string msg, Json input, Json ctx = nullptr);

// `loc` (a JSON array) with `name` appended.
Json child_loc(const Json& loc, std::string_view name);

// A JSON string only, then its length bounds, then its pattern. Lengths are counted in at most one
// pass over the text, and only when the byte length cannot settle them.
bool check_text(const Json& value, const TextBounds& bounds, const Json& loc, Json& errors);

// A JSON integer, a number whose fraction is zero, or a string holding a whole number (ASCII white
// space around it and a sign allowed); then the bounds.
bool check_integer(const Json& value, const IntegerBounds& bounds, const Json& loc, Json& errors);
// The value of an integer that passed check_integer.
std::int64_t integer_value(const Json& value);

// true or false, the numbers 0 and 1, or the texts 0, 1, true, false, yes, no, on, off, t, f, y, n
// in any letter case.
bool check_boolean(const Json& value, const Json& loc, Json& errors);
// The value of a boolean that passed check_boolean.
bool boolean_value(const Json& value);

// One of a closed set of texts, compared exactly.
class LiteralSet {
 public:
  explicit LiteralSet(std::vector<std::string> choices);
  bool contains(const Json& value) const;
  // "'a'", "'a' or 'b'", "'a', 'b' or 'c'".
  const std::string& expected() const noexcept { return expected_; }

 private:
  std::vector<std::string> choices_;
  std::string expected_;
};
bool check_literal(const Json& value, const LiteralSet& choices, const Json& loc, Json& errors);

}  // namespace quen_mark

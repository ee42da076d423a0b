/*
 * Checks single JSON values against declared text, integer, boolean and literal constraints, and
 * appends one error entry to a JSON array when a value fails. Each check reads the value through a
 * private reader (read_integer, read_boolean) that converts numbers and strings. It then tests the
 * bounds in a fixed order and stops at the first failure. integer_value and boolean_value rerun
 * the same readers, so they may only be called on values whose check passed; otherwise `.value()`
 * throws std::bad_optional_access. Text lengths are counted in code points, at most once, and the
 * count is shared by the minimum and maximum tests.
 */
#include "quen_mark/records/value_checks.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "quen_mark/support/utf8.hpp"

namespace quen_mark {
namespace {

constexpr std::int64_t INT_MAX64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT_MIN64 = std::numeric_limits<std::int64_t>::min();

// Builds the count phrase for length messages: 1 gives "1 character", 5 gives "5 characters".
std::string characters(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " character" : " characters");
}

// Values beyond 64 bits saturate: every declared bound lies far inside, so the range check still
// refuses them with the right entry.
std::int64_t saturate(double whole) {
  // 9223372036854775808.0 is 2^63, the first double past the int64 maximum; casting it or anything
  // larger would be undefined, so it clamps instead.
  if (whole >= 9223372036854775808.0) return INT_MAX64;
  // -2^63 itself is exactly representable and is cast directly; only values below it clamp.
  if (whole < -9223372036854775808.0) return INT_MIN64;
  return static_cast<std::int64_t>(whole);
}

// Space plus the ASCII control range 9 to 13 (tab, line feed, vertical tab, form feed, carriage
// return).
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Accepts optional surrounding ASCII white space, one sign and then only decimal digits.
// Out-of-range numbers saturate rather than fail, so "99999999999999999999" gives the int64
// maximum and the bounds check reports it.
std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A text that was empty, only white space, or only a sign such as "-" ends up here.
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: magnitude*10+digit fits in uint64 exactly when
    // magnitude <= (max-digit)/10. After an overflow, later characters are still checked for being
    // digits but are no longer added.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // A negative magnitude may reach 2^63, as in "-9223372036854775808". The unsigned subtraction
    // wraps modulo 2^64, so a magnitude of 5 becomes 2^64-5, which converts to -5.
    return overflow || magnitude > static_cast<std::uint64_t>(INT_MAX64) + 1 ? INT_MIN64
                                                                             : static_cast<std::int64_t>(0 - magnitude);
  }
  return overflow || magnitude > static_cast<std::uint64_t>(INT_MAX64) ? INT_MAX64
                                                                       : static_cast<std::int64_t>(magnitude);
}

// On success `value` is set; otherwise `type` and `message` give the error entry's type and msg,
// both pointing at string literals.
struct IntegerReading {
  std::optional<std::int64_t> value;
  std::string_view type;
  std::string_view message;
};

IntegerReading read_integer(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return {value.get<std::int64_t>(), {}, {}};
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // Unsigned numbers above the int64 maximum saturate like parsed text, so the le bound
      // refuses them.
      return {number > static_cast<std::uint64_t>(INT_MAX64) ? INT_MAX64 : static_cast<std::int64_t>(number), {}, {}};
    }
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      if (!std::isfinite(number)) return {std::nullopt, "finite_number", "Input should be a finite number"};
      // 3.0 passes as 3, while 3.5 is refused with int_from_float.
      if (std::trunc(number) != number) {
        return {std::nullopt, "int_from_float", "Input should be a valid integer, got a number with a fractional part"};
      }
      return {saturate(number), {}, {}};
    }
    case Json::value_t::string:
      // Only sign, digits and white space are allowed, so strings such as "1e3" or "3.0" fail with
      // int_parsing.
      if (auto number = parse_whole_number(value.get_ref<const std::string&>())) return {number, {}, {}};
      return {std::nullopt, "int_parsing", "Input should be a valid integer, unable to parse string as an integer"};
    default:
      return {std::nullopt, "int_type", "Input should be a valid integer"};
  }
}

std::optional<bool> boolean_text(std::string_view text) {
  // The longest accepted word, "false", has 5 bytes, so longer texts are refused before any
  // lowering.
  if (text.size() > 5) return std::nullopt;
  std::string lower;
  for (const char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  for (const char* word : {"1", "true", "yes", "on", "t", "y"}) {
    if (lower == word) return true;
  }
  for (const char* word : {"0", "false", "no", "off", "f", "n"}) {
    if (lower == word) return false;
  }
  return std::nullopt;
}

// Only the exact values 0 and 1 count (0.0 and 1.0 included); 2 or 0.5 give nullopt.
std::optional<bool> zero_or_one(double number) {
  if (number == 0) return false;
  if (number == 1) return true;
  return std::nullopt;
}

// nullopt with the type error: the value is of a kind a boolean can never come from.
struct BooleanReading {
  std::optional<bool> value;
  // Tells bool_type (null, arrays, objects) apart from bool_parsing (a number or string with an
  // unrecognised value).
  bool wrong_kind = false;
};

BooleanReading read_boolean(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return {value.get<bool>()};
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return {zero_or_one(value.get<double>())};
    case Json::value_t::string:
      return {boolean_text(value.get_ref<const std::string&>())};
    default:
      // Only this branch sets wrong_kind; every other kind yields at most a parsing failure.
      return {std::nullopt, true};
  }
}

// The byte count is an upper bound on code points and bytes/4 rounded up is a lower bound, so the
// text is counted only when the minimum falls between them. For example, min 3 and 10 bytes gives
// (10+3)/4 = 3 >= 3, which is not short, with no count taken. A count that is taken is left in
// code_points for too_long.
bool too_short(const std::string& text, std::size_t min_length, std::optional<std::size_t>& code_points) {
  if (text.size() < min_length) return true;
  if ((text.size() + 3) / 4 >= min_length) return false;  // a code point takes at most four bytes
  code_points = count_code_points(text);
  return *code_points < min_length;
}

bool too_long(const std::string& text, std::size_t max_length, std::optional<std::size_t>& code_points) {
  // At most max_length bytes means at most that many code points; otherwise the count from
  // too_short is reused when present.
  if (text.size() <= max_length) return false;
  if (!code_points) code_points = count_code_points(text);
  return *code_points > max_length;
}

}  // namespace

// Because Json keeps insertion order, members appear as type, loc, msg, input, then ctx when it is
// not null.
void add_error(Json& errors, std::string_view type, Json loc, std::string msg, Json input, Json ctx) {
  Json entry = Json::object();
  entry["type"] = type;
  entry["loc"] = std::move(loc);
  entry["msg"] = std::move(msg);
  entry["input"] = std::move(input);
  if (!ctx.is_null()) entry["ctx"] = std::move(ctx);
  errors.push_back(std::move(entry));
}

// Copies `loc` and appends to the copy, so the caller's location stays unchanged.
Json child_loc(const Json& loc, std::string_view name) {
  Json child = loc;
  child.push_back(name);
  return child;
}

// Tests run in order: string type, minimum length, maximum length, pattern; only the first failure
// is reported.
bool check_text(const Json& value, const TextBounds& bounds, const Json& loc, Json& errors) {
  if (!value.is_string()) {
    add_error(errors, "string_type", loc, "Input should be a valid string", value);
    return false;
  }
  const auto& text = value.get_ref<const std::string&>();
  std::optional<std::size_t> code_points;
  if (too_short(text, bounds.min_length, code_points)) {
    add_error(errors, "string_too_short", loc, "String should have at least " + characters(bounds.min_length), value,
              {{"min_length", bounds.min_length}});
    return false;
  }
  if (too_long(text, bounds.max_length, code_points)) {
    add_error(errors, "string_too_long", loc, "String should have at most " + characters(bounds.max_length), value,
              {{"max_length", bounds.max_length}});
    return false;
  }
  // A null pattern means no pattern test.
  if (bounds.pattern != nullptr && !bounds.pattern->matches(text)) {
    const std::string pattern(bounds.pattern->text);
    add_error(errors, "string_pattern_mismatch", loc, "String should match pattern '" + pattern + "'", value,
              {{"pattern", pattern}});
    return false;
  }
  return true;
}

// Reading failures use the reader's own type and message. Both bounds are inclusive: with ge 1,
// the string "0" reads as 0 and fails greater_than_equal with ctx {"ge": 1}.
bool check_integer(const Json& value, const IntegerBounds& bounds, const Json& loc, Json& errors) {
  const IntegerReading reading = read_integer(value);
  if (!reading.value) {
    add_error(errors, reading.type, loc, std::string(reading.message), value);
    return false;
  }
  if (*reading.value < bounds.ge) {
    add_error(errors, "greater_than_equal", loc,
              "Input should be greater than or equal to " + std::to_string(bounds.ge), value, {{"ge", bounds.ge}});
    return false;
  }
  if (*reading.value > bounds.le) {
    add_error(errors, "less_than_equal", loc, "Input should be less than or equal to " + std::to_string(bounds.le),
              value, {{"le", bounds.le}});
    return false;
  }
  return true;
}

std::int64_t integer_value(const Json& value) { return read_integer(value).value.value(); }

bool check_boolean(const Json& value, const Json& loc, Json& errors) {
  const BooleanReading reading = read_boolean(value);
  // The kind is tested before the value, so null reports bool_type, not bool_parsing.
  if (reading.wrong_kind) {
    add_error(errors, "bool_type", loc, "Input should be a valid boolean", value);
    return false;
  }
  if (!reading.value) {
    add_error(errors, "bool_parsing", loc, "Input should be a valid boolean, unable to interpret input", value);
    return false;
  }
  return true;
}

bool boolean_value(const Json& value) { return read_boolean(value).value.value(); }

// Builds expected_ once. ", " goes between choices and " or " before the last one, so for a, b, c
// step 1 adds ", " and step 2 adds " or ". An empty list leaves it empty.
LiteralSet::LiteralSet(std::vector<std::string> choices) : choices_(std::move(choices)) {
  for (std::size_t i = 0; i < choices_.size(); ++i) {
    if (i != 0) expected_ += i + 1 == choices_.size() ? " or " : ", ";
    expected_ += "'" + choices_[i] + "'";
  }
}

// Only strings can match; comparison is exact byte equality over a linear scan.
bool LiteralSet::contains(const Json& value) const {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (const auto& choice : choices_) {
    if (text == choice) return true;
  }
  return false;
}

bool check_literal(const Json& value, const LiteralSet& choices, const Json& loc, Json& errors) {
  if (choices.contains(value)) return true;
  // The ctx repeats the same expected text shown in msg.
  add_error(errors, "literal_error", loc, "Input should be " + choices.expected(), value,
            {{"expected", choices.expected()}});
  return false;
}

}  // namespace quen_mark

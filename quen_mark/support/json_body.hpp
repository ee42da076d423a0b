#pragma once
// Reading a request body as JSON, before any key check or record validation. Content-type rules and
// the empty body (no body at all) are the HTTP layer's; this sees only bytes that must be JSON.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "quen_mark/support/json.hpp"

namespace quen_mark {

// Containers nested deeper than this are refused as invalid JSON, so no later recursive walk
// (writing, destruction) can exhaust the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// The body's bytes are not UTF-8 text. Answered 400 "There was an error parsing the body".
class BodyNotText : public std::exception {
 public:
  const char* what() const noexcept override { return "There was an error parsing the body"; }
};

// The body is text but not one JSON value. `position` counts the characters (code points) before
// the place where the parser gave up; `reason` is the parser's account of why.
class JsonBodyInvalid : public std::exception {
 public:
  JsonBodyInvalid(std::size_t position, std::string reason) : position_(position), reason_(std::move(reason)) {}
  std::size_t position() const noexcept { return position_; }
  const std::string& reason() const noexcept { return reason_; }
  const char* what() const noexcept override { return "JSON decode error"; }

 private:
  std::size_t position_;
  std::string reason_;
};

// Parses the whole body as one JSON value, members kept in their order (a repeated key keeps its
// first place and its last value). Throws BodyNotText or JsonBodyInvalid. Thread-safe.
Json parse_json_body(std::string_view bytes);

// Throws exactly what parse_json_body would for the same bytes, but builds no document: for a
// request that is refused anyway once its body is known to parse.
void check_json_body(std::string_view bytes);

// The 422 error list for an invalid body: one "json_invalid" entry at ["body", position].
Json json_invalid_errors(const JsonBodyInvalid& error);

}  // namespace quen_mark

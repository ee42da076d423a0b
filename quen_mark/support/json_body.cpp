#include "quen_mark/support/json_body.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "quen_mark/support/member_index.hpp"
#include "quen_mark/support/utf8.hpp"

namespace quen_mark {
namespace {

constexpr int NUMBER_OUT_OF_RANGE = 406;

std::size_t characters_before(std::string_view text, std::size_t byte_offset) {
  return count_code_points(text.substr(0, std::min(byte_offset, text.size())));
}

// "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ..." reads as
// "syntax error ...": the position is reported separately, in characters.
std::string reason_of(const Json::exception& error) {
  std::string_view text = error.what();
  if (const auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string_view::npos) {
    text.remove_prefix(end + 2);
  }
  if (text.starts_with("parse error")) {
    if (const auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  // The parser quotes the bytes it last read, which may end inside a multi-byte character.
  return to_valid_utf8(text);
}

// Byte offset of the first container opened deeper than MAX_JSON_DEPTH. Called only after the
// parser accepted everything before it, so strings and escapes are well formed up to there.
std::size_t offset_of_deep_container(std::string_view bytes) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MAX_JSON_DEPTH) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return bytes.size();
}

// Where and why the parser gave up, or that a container would nest too deep.
class ParseOutcome {
 public:
  bool parse_error(std::size_t byte_position, const std::string& last_token, const Json::exception& error) {
    // The position counts the bytes read, the offending one included. A number out of range is
    // only found once it has been read whole: point at its start instead.
    const std::size_t back = error.id == NUMBER_OUT_OF_RANGE ? last_token.size() : 1;
    error_offset_ = byte_position < back ? 0 : byte_position - back;
    error_reason_ = reason_of(error);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::size_t>& error_offset() const { return error_offset_; }
  const std::string& error_reason() const { return error_reason_; }

 protected:
  bool too_deep_ = false;

 private:
  std::optional<std::size_t> error_offset_;
  std::string error_reason_;
};

// Follows the parser's events without keeping any value: whether the body parses, and where it
// fails, at little more than the cost of reading it.
class SyntaxChecker : public ParseOutcome {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool key(std::string&) { return true; }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

 private:
  bool open() {
    if (depth_ >= MAX_JSON_DEPTH) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
};

// Builds the document from the parser's events, moving each text out of the lexer's buffer, and
// stops at the first container that would nest too deep. Keys are found through an index per open
// object, so the cost stays linear in the body's size however many members an object has.
class DocumentBuilder : public ParseOutcome {
 public:
  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(Json::number_integer_t value) { return add(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(value); }
  bool number_float(Json::number_float_t value, const std::string&) { return add(value); }
  bool string(std::string& value) { return add(std::move(value)); }
  bool binary(Json::binary_t& value) { return add(std::move(value)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool key(std::string& name) {
    member_ = &indexes_.back().member(open_.back()->get_ref<Json::object_t&>(), std::move(name));
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  Json& document() { return document_; }

 private:
  template <class Value>
  Json* place(Value&& value) {
    if (open_.empty()) {
      document_ = std::forward<Value>(value);
      return &document_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::forward<Value>(value));
      return &parent.back();
    }
    *member_ = std::forward<Value>(value);
    return member_;
  }
  template <class Value>
  bool add(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }
  bool open(Json container) {
    if (open_.size() >= MAX_JSON_DEPTH) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(place(std::move(container)));
    indexes_.emplace_back();
    return true;
  }
  bool close() {
    open_.pop_back();
    indexes_.pop_back();
    return true;
  }

  Json document_;
  std::vector<Json*> open_;  // the containers being filled, outermost first
  std::vector<MemberIndex> indexes_;  // one per entry of open_ (unused for arrays)
  Json* member_ = nullptr;   // the object member whose value comes next
};

// Runs the parser over the whole body with `handler`; throws for bytes that are not one JSON value.
template <class Handler>
void parse_with(std::string_view bytes, Handler& handler) {
  if (!is_valid_utf8(bytes)) throw BodyNotText();
  const bool parsed = Json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &handler);
  if (handler.error_offset()) {
    throw JsonBodyInvalid(characters_before(bytes, *handler.error_offset()), handler.error_reason());
  }
  if (handler.too_deep()) {
    throw JsonBodyInvalid(characters_before(bytes, offset_of_deep_container(bytes)),
                          "nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
  }
  if (!parsed) throw JsonBodyInvalid(0, "unexpected end of parsing");
  // The parser takes a NUL byte for the end of its input, so a complete value followed by one is
  // accepted; nothing may follow the value. (Inside a text a raw NUL is refused anyway.)
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    throw JsonBodyInvalid(characters_before(bytes, nul),
                          "syntax error while parsing value - unexpected null character; expected end of input");
  }
}

}  // namespace

Json parse_json_body(std::string_view bytes) {
  DocumentBuilder builder;
  parse_with(bytes, builder);
  return std::move(builder.document());
}

void check_json_body(std::string_view bytes) {
  SyntaxChecker checker;
  parse_with(bytes, checker);
}

Json json_invalid_errors(const JsonBodyInvalid& error) {
  Json entry = Json::object();
  entry["type"] = "json_invalid";
  entry["loc"] = Json::array({Json("body"), Json(error.position())});
  entry["msg"] = "JSON decode error";
  entry["input"] = Json::object();
  entry["ctx"] = Json::object({{"error", error.reason()}});
  return Json::array({entry});
}

}  // namespace quen_mark

#include "quen_mark/http/body_reading.hpp"

#include "quen_mark/support/ascii_text.hpp"
#include "quen_mark/support/errors.hpp"
#include "quen_mark/support/json_body.hpp"
#include "quen_mark/support/utf8.hpp"
#include "quen_mark/support/validation_failed.hpp"

namespace quen_mark::http {

namespace {

// A media type is read as MIME does: parameters dropped, white space trimmed, letter case
// ignored; a value without exactly one "/" is no application type at all.
bool is_json_media_type(std::string_view content_type) {
  std::string type = ascii_lower(content_type.substr(0, content_type.find(';')));
  type = std::string(trim_ascii(type, " \t"));
  if (type.empty()) return false;
  const auto slash = type.find('/');
  if (slash == std::string::npos || type.find('/', slash + 1) != std::string::npos) return false;
  const std::string_view main_type = std::string_view(type).substr(0, slash);
  const std::string_view sub_type = std::string_view(type).substr(slash + 1);
  return main_type == "application" && (sub_type == "json" || sub_type.ends_with("+json"));
}

bool is_read_as_json(const Request& request) {
  const auto content_type = request.header("content-type");
  return !content_type || content_type->empty() || is_json_media_type(*content_type);
}

// Runs `parse` and turns its refusals into the answers of the HTTP layer.
template <class Parse>
auto parse_or_refuse(Parse parse) {
  try {
    return parse();
  } catch (const BodyNotText&) {
    throw HttpError(400, "There was an error parsing the body");
  } catch (const JsonBodyInvalid& invalid) {
    throw ValidationFailed(json_invalid_errors(invalid));
  }
}

}  // namespace

std::optional<Json> read_json_body(const Request& request) {
  if (request.raw_body.empty()) return std::nullopt;
  Json value = is_read_as_json(request) ? parse_or_refuse([&request] { return parse_json_body(request.raw_body); })
                                        : Json(to_valid_utf8(request.raw_body));
  if (value.is_null()) return std::nullopt;
  return value;
}

void check_json_body(const Request& request) {
  if (request.raw_body.empty() || !is_read_as_json(request)) return;
  parse_or_refuse([&request] { quen_mark::check_json_body(request.raw_body); });
}

}  // namespace quen_mark::http

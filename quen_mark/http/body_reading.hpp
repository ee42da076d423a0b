#pragma once
// Turning a route's raw body into its JSON value, before the key check. Internal.

#include <optional>

#include "quen_mark/http/request.hpp"

namespace quen_mark::http {

// The request's body as the route's record will see it: none for an empty body or JSON null;
// the parsed value when the Content-Type is absent, empty, application/json or application/...+json;
// otherwise the raw text as a JSON string (which no record accepts). Throws HttpError 400 for bytes
// that are not text and ValidationFailed (json_invalid) for invalid JSON.
std::optional<Json> read_json_body(const Request& request);

// Throws what read_json_body would throw for the same request, without building the value.
void check_json_body(const Request& request);

}  // namespace quen_mark::http

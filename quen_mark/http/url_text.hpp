#pragma once
// Decoding of the parts of a request target. Internal to the HTTP layer.

#include <string>
#include <string_view>

namespace quen_mark::http {

// Decodes %XX escapes (a "%" not followed by two hex digits stays as it is); with
// `plus_is_space`, "+" becomes a space (query strings). The result is made valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space);

// The origin form ("/path?query") of a request target. An absolute-form target ("http://" or
// "https://", any letter case, then an authority) loses its scheme and authority, and an empty
// path becomes "/"; any other target is returned unchanged.
std::string origin_form(std::string_view target);

// Percent-encodes every byte that may not stand as itself in a URL path.
std::string percent_encode_path(std::string_view path);

}  // namespace quen_mark::http

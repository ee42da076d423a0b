#pragma once
// Decoding of the parts of a request target. Internal to the HTTP layer.

#include <string>
#include <string_view>

namespace quen_mark::http {

// Decodes %XX escapes (a "%" not followed by two hex digits stays as it is); with
// `plus_is_space`, "+" becomes a space (query strings). The result is made valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Percent-encodes every byte that may not stand as itself in a URL path.
std::string percent_encode_path(std::string_view path);

}  // namespace quen_mark::http

#pragma once
// Base64 in the two alphabets of RFC 4648.

#include <optional>
#include <string>
#include <string_view>

namespace quen_mark {

// Standard alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

// URL-safe alphabet ("-" and "_"), no padding.
std::string base64url_encode_unpadded(std::string_view bytes);

// Strict standard Base64: only A-Z a-z 0-9 + /, at most two "=" and only at the very end, nothing
// skipped (whitespace, URL-safe characters and non-ASCII fail), an incomplete last group fails.
// Answers the bytes, or the reason text of the failure.
struct Base64Result {
  std::optional<std::string> bytes;
  std::string error;
};
Base64Result strict_base64_decode(std::string_view text);

}  // namespace quen_mark

#pragma once
// SHA-256 as 64 lowercase hexadecimal characters.

#include <string>
#include <string_view>

namespace quen_mark {

// SHA-256 of raw bytes (pictures, files).
std::string sha256_hex(std::string_view bytes);

// The store's one hash of texts: SHA-256 of the text's UTF-8 bytes.
inline std::string digest(std::string_view text) { return sha256_hex(text); }

}  // namespace quen_mark
